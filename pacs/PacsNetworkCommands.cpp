// The network commands of PacsCommands: searches and retrievals.
#include <algorithm>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "model/Series.h"
#include "pacs/PacsCommands.h"
#include "pacs/PatientSearch.h"
#include "pacs/SCU.h"
#include "platform/UserDefaults.h"

namespace pacs {

namespace {

// A text for a key: kept when it is plain ASCII, else empty (which a PACS
// treats as matching everything).
OFString asciiKey(const std::string& text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? OFString(text.c_str()) : OFString();
}

}  // namespace

std::unique_ptr<SCU> PacsCommands::createSCU() {
  const auto& defaults = platform::UserDefaults::standard();
  auto scu = std::make_unique<SCU>(
      asciiKey(defaults.stringForKey("DicomServerIPAddress")).c_str(),
      static_cast<unsigned int>(defaults.integerForKey("DicomServerPort")),
      asciiKey(defaults.stringForKey("DicomServerAETitle")).c_str(),
      asciiKey(defaults.stringForKey("ViewerAETitle")).c_str(),
      static_cast<unsigned int>(defaults.integerForKey("ViewerPort")),
      static_cast<int>(defaults.integerForKey("DicomServerQueryInformationModel")));
  scu->setDimseTimeout(static_cast<int>(defaults.integerForKey("DimseTimeout")));
  return scu;
}

std::string PacsCommands::getAsNSString(OFString value) {
  const std::string text(value.c_str(), value.length());
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? text : std::string();
}

std::vector<std::shared_ptr<model::Series>> PacsCommands::search(const std::string& name,
                                                                 const std::string& birthDate,
                                                                 const std::string& modality) {
  const auto scu = createSCU();
  PatientSearch search(*scu, lastSearchQueries_);
  auto result = search.run(asciiKey(name), asciiKey(birthDate), asciiKey(modality));
  lastOutcome_ = search.outcome();
  lastSearchMethod_ = search.method();
  return result;
}

std::vector<std::shared_ptr<model::Series>> PacsCommands::findPatientsWithName(const std::string& name,
                                                                               const std::string& birthDate,
                                                                               const std::string& modality) {
  lastSearchQueries_.clear();
  return search(name, birthDate, modality);
}

std::vector<std::shared_ptr<model::Series>> PacsCommands::findPatientsWithName(const std::string& name,
                                                                               const std::string& birthDate) {
  lastSearchQueries_.clear();
  auto result = search(name, birthDate, "CT");
  const Outcome ctOutcome = lastOutcome_;
  auto mr = search(name, birthDate, "MR");
  if (!ctOutcome) lastOutcome_ = ctOutcome;
  result.insert(result.end(), mr.begin(), mr.end());
  return result;
}

void PacsCommands::move(const KeyMap& keys, const std::string& path) {
  const auto scu = createSCU();
  scu->move(keys, path.c_str());
  lastOutcome_ = scu->lastOutcome();
  lastReceivedFiles_.assign(scu->lastReceivedFiles().begin(), scu->lastReceivedFiles().end());
}

void PacsCommands::moveSeries(const std::string& seriesInstanceUID, const std::string& path,
                              const std::string& studyInstanceUID, const std::string& patientID) {
  // Archives retrieve a series at the series level, named by its own and
  // its study's UIDs (and the patient under Patient Root).
  KeyMap keys;
  keys[DCM_QueryRetrieveLevel] = "SERIES";
  keys[DCM_SeriesInstanceUID] = asciiKey(seriesInstanceUID);
  if (!studyInstanceUID.empty()) keys[DCM_StudyInstanceUID] = asciiKey(studyInstanceUID);
  if (!patientID.empty()) keys[DCM_PatientID] = asciiKey(patientID);
  move(keys, path);
}

void PacsCommands::moveImageWith(const std::string& sopInstanceUID, const std::string& path,
                                 const std::string& studyInstanceUID, const std::string& seriesInstanceUID,
                                 const std::string& patientID) {
  KeyMap keys;
  keys[DCM_QueryRetrieveLevel] = "IMAGE";
  keys[DCM_SOPInstanceUID] = asciiKey(sopInstanceUID);
  if (!studyInstanceUID.empty()) keys[DCM_StudyInstanceUID] = asciiKey(studyInstanceUID);
  if (!seriesInstanceUID.empty()) keys[DCM_SeriesInstanceUID] = asciiKey(seriesInstanceUID);
  if (!patientID.empty()) keys[DCM_PatientID] = asciiKey(patientID);
  move(keys, path);
}

Outcome PacsCommands::echo() {
  lastOutcome_ = createSCU()->echo();
  return lastOutcome_;
}

}  // namespace pacs
