#pragma once
// Shared pieces of the search tests: a PACS on loopback with known patients.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/PacsServers.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace searchtest {

// Points the settings at the server, with our listener on listenerPort.
void configureFor(const testsupport::PacsServer& server, unsigned int listenerPort, int dimseTimeout = 10);

// Writes the series into a fresh folder below root; the file paths.
std::vector<std::string> writeSeries(const tools::SyntheticSeriesRecipe& recipe, const std::string& root);

// A series of the archive: what the tests expect of a search.
struct ArchivedSeries {
  std::string patientName;
  std::string birthDate;
  std::string modality;
  std::string description;
  int images = 0;
  std::string seriesInstanceUID;
};

// An Orthanc holding:
//   Alpha^Anna, 19530224: CT "Head" (7 images), CT "Scout" (2 images),
//     MR "T1" (8 images);
//   Alpine^Bert, 19600101: CT "Abdomen" (3 images);
//   Bravo^Bob, 19700101: CT "Knee" (4 images).
// Images are 64 x 32 so that a preview is 128 x 64.
class ArchiveFixture {
 public:
  explicit ArchiveFixture(const std::string& tag = "tavrin-search");
  testsupport::OrthancServer& server() { return *server_; }
  unsigned int listenerPort() const { return listenerPort_; }
  const std::vector<ArchivedSeries>& series() const { return series_; }
  const ArchivedSeries& byDescription(const std::string& description) const;
  // Adds a series for one more patient (CT, 3 images); returns its UID.
  std::string addPatient(testsupport::PacsServer& server, const std::string& name, const std::string& birthDate);
  const std::string& dataFolder() const { return data_.path(); }

 private:
  void add(const tools::SyntheticSeriesRecipe& recipe);

  unsigned int listenerPort_ = 0;
  std::unique_ptr<testsupport::OrthancServer> server_;
  testsupport::ScratchDir data_{"tavrin-search-data"};
  std::vector<ArchivedSeries> series_;
};

using testsupport::fileNames;

// Whether a TCP connection to the loopback port has been accepted by the
// kernel (the peer need not have answered yet).
bool hasEstablishedConnection(unsigned int localPort);

}  // namespace searchtest
