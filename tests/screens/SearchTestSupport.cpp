/*
 * Sets up the archive the search tests query: the fixture takes a free port for the viewer's
 * listener, starts a server whose options already name that port, and loads five synthetic series
 * of three patients. It keeps each series as an ArchivedSeries so tests can look up its expected
 * UID and image count by description. writeSeries gives every write its own numbered folder, and
 * hasEstablishedConnection reads the kernel's TCP table so a test can wait until a client has
 * connected.
 */
#include "tests/screens/SearchTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>


namespace searchtest {

void configureFor(const testsupport::PacsServer& server, unsigned int listenerPort, int dimseTimeout) {
  testsupport::configureSettingsFor(server, listenerPort, 0, dimseTimeout);
}

std::vector<std::string> writeSeries(const tools::SyntheticSeriesRecipe& recipe, const std::string& root) {
  // The counter is shared by every caller for the whole process, so writes under one root go to
  // series0, series1 and so on, never into the same folder.
  static int counter = 0;
  const std::string dir = root + "/series" + std::to_string(counter++);
  return tools::writeSyntheticSeries(recipe, dir);
}

ArchiveFixture::ArchiveFixture(const std::string&) {
  listenerPort_ = testsupport::freeTcpPort();
  testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
  server_ = std::make_unique<testsupport::OrthancServer>(options);

  tools::SyntheticSeriesRecipe anna;
  anna.patientName = "Alpha^Anna";
  anna.patientID = "P-ANNA";
  anna.birthDate = "19530224";
  anna.studyInstanceUID = tools::makeUID();
  anna.columns = 64;
  anna.rows = 32;
  anna.seriesDescription = "Head";
  anna.images = 7;
  add(anna);

  // Only the description and count change, so Scout stays CT in Head's study, and add gives it a
  // new series UID.
  anna.seriesDescription = "Scout";
  anna.images = 2;
  add(anna);

  anna.seriesDescription = "T1";
  anna.modality = "MR";
  anna.sopClassUID = tools::kMRImageStorage;
  anna.images = 8;
  add(anna);

  tools::SyntheticSeriesRecipe bert;
  bert.patientName = "Alpine^Bert";
  bert.patientID = "P-BERT";
  bert.birthDate = "19600101";
  bert.columns = 64;
  bert.rows = 32;
  bert.seriesDescription = "Abdomen";
  bert.images = 3;
  add(bert);

  tools::SyntheticSeriesRecipe bob = bert;
  bob.patientName = "Bravo^Bob";
  bob.patientID = "P-BOB";
  bob.birthDate = "19700101";
  bob.seriesDescription = "Knee";
  bob.images = 4;
  add(bob);
}

void ArchiveFixture::add(const tools::SyntheticSeriesRecipe& given) {
  // The copy gets a fresh UID before the files are written, so the recorded UID is the one the
  // server holds.
  tools::SyntheticSeriesRecipe recipe = given;
  recipe.seriesInstanceUID = tools::makeUID();
  server_->load(writeSeries(recipe, data_.path()));
  series_.push_back(
      {recipe.patientName, recipe.birthDate, recipe.modality, recipe.seriesDescription, recipe.images, recipe.seriesInstanceUID});
}

const ArchivedSeries& ArchiveFixture::byDescription(const std::string& description) const {
  for (const auto& s : series_) {
    if (s.description == description) return s;
  }
  // Throws when no description matches, which fails the calling test; with duplicates the first
  // one added wins.
  throw std::runtime_error("no series " + description);
}

std::string ArchiveFixture::addPatient(testsupport::PacsServer& server, const std::string& name,
                                       const std::string& birthDate) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.patientName = name;
  // E.g. "Late^Carl" gives the ID "P-Late^Carl"; the files go in this fixture's data folder even
  // when another server loads them.
  recipe.patientID = "P-" + name;
  recipe.birthDate = birthDate;
  recipe.seriesInstanceUID = tools::makeUID();
  recipe.images = 3;
  server.load(writeSeries(recipe, data_.path()));
  return recipe.seriesInstanceUID;
}

bool hasEstablishedConnection(unsigned int localPort) {
  // Lines of /proc/net/tcp: "sl local_address rem_address st ...", with
  // addresses as HEXIP:HEXPORT and the state 01 for established.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port is the hex after the colon, so "…:1F90" gives 8080; only the local side and the
    // established state count.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == localPort && state == "01") return true;
  }
  return false;
}

}  // namespace searchtest
