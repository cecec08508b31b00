// tavrin-cli's PACS commands against real servers (Orthanc, and dcmqrscp for the search walk).
#include <gtest/gtest.h>

#include <memory>

#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "tests/pacs/PacsTestSupport.h"

namespace {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  // Picks the viewer's listening port first, because the server options are built to know the
  // viewer at that port. DICOMweb is switched on for the archive test. A three-image series with
  // fresh UIDs is then written and loaded once for the whole suite.
  static void SetUpTestSuite() {
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    options.dicomWeb = true;
    server_ = std::make_unique<testsupport::OrthancServer>(options);
    data_ = std::make_unique<testsupport::ScratchDir>("tavrin-cli-data");
    recipe_ = std::make_unique<tools::SyntheticSeriesRecipe>();
    recipe_->patientName = "Cli^Patient";
    recipe_->birthDate = "19800214";
    recipe_->seriesDescription = "Abdomen";
    recipe_->images = 3;
    recipe_->studyInstanceUID = tools::makeUID();
    recipe_->seriesInstanceUID = tools::makeUID();
    // There are three SOP UIDs to match images = 3; the retrieval test later picks the middle one.
    recipe_->sopInstanceUIDs = {tools::makeUID(), tools::makeUID(), tools::makeUID()};
    server_->load(pacstest::writeSeries(*recipe_, data_->path()));
  }
  // Stops the server before removing the data directory it was loaded from.
  static void TearDownTestSuite() {
    server_.reset();
    data_.reset();
    recipe_.reset();
  }

  // A pacsPort of 0 means the suite's Orthanc. Any other port lets a test aim the same command
  // line at another server or a closed port. The --set options override the settings file's
  // classic PACS keys.
  CliRun cli(const std::vector<std::string>& args, unsigned int pacsPort = 0) {
    std::ostringstream cmd;
    cmd << testsupport::binaryDir() << "/cli/tavrin-cli --documents " << scratch_.path() << "/docs --settings "
        << scratch_.path() << "/settings.ini --set DicomServerIPAddress=127.0.0.1 --set DicomServerPort="
        << (pacsPort ? pacsPort : server_->dicomPort()) << " --set DicomServerAETitle=CONQUESTSVR1"
        << " --set ViewerAETitle=TAVRIN_VIE --set ViewerPort=" << listenerPort_ << " --set DimseTimeout=5";
    // Each argument is wrapped in single quotes so the shell passes spaces and the ^ in names
    // unchanged.
    for (const auto& a : args) cmd << " '" << a << "'";
    // The output files are rewritten by every call, so each CliRun holds only that run's output.
    cmd << " > " << scratch_.path() << "/out 2> " << scratch_.path() << "/err";
    const int raw = std::system(cmd.str().c_str());
    auto slurp = [](const std::string& path) {
      std::ifstream in(path);
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    };
    // std::system returns a wait status, so a run that did not exit normally (for example, killed
    // by a signal) is reported as -1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(scratch_.path() + "/out"), slurp(scratch_.path() + "/err")};
  }

  // This scratch directory is made for each test, so the settings.ini that one test writes never
  // reaches another.
  testsupport::ScratchDir scratch_{"tavrin-cli"};
  // These static members are shared by every test in the suite and are set up once in
  // SetUpTestSuite.
  static inline unsigned int listenerPort_ = 0;
  static inline std::unique_ptr<testsupport::OrthancServer> server_;
  static inline std::unique_ptr<testsupport::ScratchDir> data_;
  static inline std::unique_ptr<tools::SyntheticSeriesRecipe> recipe_;
};

TEST_F(CliTest, FindPrintsOneTabSeparatedLinePerSeries) {
  const CliRun r = cli({"find", "--name", "Cli^Patient", "--birth-date", "19800214"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The fields are series UID, modality, description, patient name, birth date and image count;
  // here the count is 3 from the recipe.
  EXPECT_EQ(r.out, recipe_->seriesInstanceUID + "\tCT\tAbdomen\tCli^Patient\t19800214\t3\n");
  const CliRun none = cli({"find", "--name", "Nobody", "--modality", "MR"});
  EXPECT_EQ(none.status, 0) << none.err;
  // A query that matches nothing still succeeds, with no lines printed.
  EXPECT_EQ(none.out, "");
}

// Archives in the settings file: --archive names one; without it the
// default (whose classic keys --set overrides) answers as before.
TEST_F(CliTest, TheArchiveOptionChoosesTheArchive) {
  {
    std::ofstream ini(scratch_.path() + "/settings.ini");
    // Archives is a JSON array stored as a quoted ini value, so its inner quotes are
    // backslash-escaped. PACS uses DIMSE, and Web points at the server's DICOMweb URL with a 10
    // second timeout.
    ini << "[General]\nDefaultArchive=PACS\nArchives=\"[{\\\"Name\\\":\\\"PACS\\\",\\\"Kind\\\":\\\"DIMSE\\\"},"
        << "{\\\"Name\\\":\\\"Web\\\",\\\"Kind\\\":\\\"DICOMweb\\\",\\\"URL\\\":\\\"" << server_->dicomWebUrl()
        << "\\\",\\\"Timeout\\\":10}]\"\n";
  }
  const std::string line = recipe_->seriesInstanceUID + "\tCT\tAbdomen\tCli^Patient\t19800214\t3\n";
  // A lower-case, partial name still finds the patient through the DICOMweb archive.
  const CliRun web = cli({"find", "--archive", "Web", "--name", "cli^pat", "--modality", "CT"});
  EXPECT_EQ(web.status, 0) << web.err;
  EXPECT_EQ(web.out, line);
  const CliRun byDefault = cli({"find", "--name", "Cli^Patient", "--modality", "CT"});
  EXPECT_EQ(byDefault.status, 0) << byDefault.err;
  EXPECT_EQ(byDefault.out, line);
  EXPECT_EQ(cli({"echo", "--archive", "Web"}).out, "ok\n");
  const CliRun unknown = cli({"echo", "--archive", "Nowhere"});
  // An unknown archive name gives exit status 2, and stderr names the missing archive.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no archive is named \"Nowhere\""), std::string::npos) << unknown.err;
}

TEST_F(CliTest, RetrievalsPrintTheNumberOfFiles) {
  const std::string dir = scratch_.path() + "/series";
  const CliRun series = cli({"move-series", recipe_->seriesInstanceUID, dir, "--study", recipe_->studyInstanceUID});
  EXPECT_EQ(series.status, 0) << series.err;
  // The command prints the number of files it received, and the directory must hold that same
  // number.
  EXPECT_EQ(series.out, "3\n");
  EXPECT_EQ(pacstest::fileNames(dir).size(), 3u);
  const CliRun image = cli({"move-image", recipe_->sopInstanceUIDs[1], scratch_.path() + "/one"});
  EXPECT_EQ(image.status, 0) << image.err;
  EXPECT_EQ(image.out, "1\n");
}

TEST_F(CliTest, TheRetrievalMethodComesThroughSetAndAnAccentedNameListsOnlyItsShape) {
  for (const char* method : {"C-GET", "Automatic"}) {
    const std::string dir = scratch_.path() + "/" + method;
    // The global --set comes before the command name and changes how move-series retrieves.
    const CliRun r = cli({"--set", std::string("RetrieveMethod=") + method, "move-series", recipe_->seriesInstanceUID, dir,
                          "--study", recipe_->studyInstanceUID});
    EXPECT_EQ(r.status, 0) << method << r.err;
    EXPECT_EQ(r.out, "3\n") << method;
  }
  // The screen's rule: "Mü" is not sent as an empty key matching everyone.
  const CliRun accented = cli({"find", "--name", "M\xc3\xbc"});
  EXPECT_EQ(accented.status, 0) << accented.err;
  EXPECT_EQ(accented.out, "");
  // "Clï" is Cli^Patient's name once the accent is set aside.
  const CliRun same = cli({"find", "--name", "Cl\xc3\xaf"});
  EXPECT_EQ(same.out, recipe_->seriesInstanceUID + "\tCT\tAbdomen\tCli^Patient\t19800214\t3\n");
}

TEST_F(CliTest, FindWorksAgainstAStrictArchive) {
  // dcmqrscp answers the relational query with every patient's series; the
  // search walks the hierarchy instead (and the next run goes straight to
  // it). Its index keeps no series description.
  testsupport::DcmqrscpServer strict;
  testsupport::ScratchDir data("tavrin-cli-strict");
  tools::SyntheticSeriesRecipe other = *recipe_;
  other.patientName = "Other^Patient";
  other.patientID = "P-OTHER";
  other.studyInstanceUID = tools::makeUID();
  other.seriesInstanceUID = tools::makeUID();
  other.sopInstanceUIDs.clear();
  // Both patients go into one dcmqrscp index, so a query that ignores the name filter would print
  // two lines.
  strict.load(pacstest::writeSeries(*recipe_, data.path()));
  strict.load(pacstest::writeSeries(other, data.path()));
  // The same find runs twice. The second run must give the same single line, with an empty
  // description column.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const CliRun r = cli({"find", "--name", "Cli^Patient"}, strict.dicomPort());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, recipe_->seriesInstanceUID + "\tCT\t\tCli^Patient\t19800214\t3\n");
  }
}

TEST_F(CliTest, UnreachablePacsFailsWithTheMessage) {
  // A port reported free has nothing listening on it, so the connection is refused.
  const unsigned int closed = testsupport::freeTcpPort();
  const std::string expected = "Could not connect to PACS at 127.0.0.1:" + std::to_string(closed);
  // Both a query and a retrieval must fail with a nonzero status and name the host and port in the
  // message.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"find", "--name", "Cli^Patient"}, {"move-series", recipe_->seriesInstanceUID, scratch_.path() + "/x"}}) {
    SCOPED_TRACE(args[0]);
    const CliRun r = cli(args, closed);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
  }
}

}  // namespace
