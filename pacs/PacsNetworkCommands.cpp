// The network commands of PacsCommands: searches and retrievals.
#include <QDate>
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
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

std::string valueOf(const KeyMap& map, const DcmTagKey& tag) {
  const auto it = map.find(tag);
  return it == map.end() ? std::string() : PacsCommands::getAsNSString(it->second);
}

std::optional<model::Date> parseDicomDate(const std::string& text) {
  const QDate date = QDate::fromString(QString::fromStdString(text), "yyyyMMdd");
  if (!date.isValid()) return std::nullopt;
  const QDateTime midnight(date, QTime(0, 0));
  return model::Date(std::chrono::milliseconds(midnight.toMSecsSinceEpoch()));
}

// Attributes a PACS adds to a series response that are no matching keys of
// an image query; copied along, they make an archive match no image.
bool isReturnOnlyAttribute(const DcmTagKey& tag) {
  static const DcmTagKey excluded[] = {
      DCM_RetrieveAETitle,
      DCM_InstanceAvailability,
      DCM_StorageMediaFileSetID,
      DCM_StorageMediaFileSetUID,
      DCM_FailedSOPInstanceUIDList,
      DCM_NumberOfPatientRelatedStudies,
      DCM_NumberOfPatientRelatedSeries,
      DCM_NumberOfPatientRelatedInstances,
      DCM_NumberOfStudyRelatedSeries,
      DCM_NumberOfStudyRelatedInstances,
      DCM_NumberOfSeriesRelatedInstances,
  };
  return std::find(std::begin(excluded), std::end(excluded), tag) != std::end(excluded);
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

std::vector<std::shared_ptr<model::Series>> PacsCommands::findPatientsWithName(const std::string& name,
                                                                               const std::string& birthDate,
                                                                               const std::string& modality) {
  const auto scu = createSCU();
  lastOutcome_ = Outcome::success();

  KeyMap seriesKeys;
  seriesKeys[DCM_QueryRetrieveLevel] = "SERIES";
  seriesKeys[DCM_Modality] = asciiKey(modality);
  seriesKeys[DCM_SeriesDescription] = "";
  seriesKeys[DCM_PatientName] = asciiKey(name);
  seriesKeys[DCM_PatientBirthDate] = asciiKey(birthDate);
  seriesKeys[DCM_SeriesInstanceUID] = "";
  // Asked for so that a retrieval can name the series' study and patient.
  seriesKeys[DCM_PatientID] = "";
  seriesKeys[DCM_StudyInstanceUID] = "";
  const auto seriesResponses = scu->find(seriesKeys);
  if (!scu->lastOutcome()) lastOutcome_ = scu->lastOutcome();

  std::vector<std::shared_ptr<model::Series>> result;
  result.reserve(30);
  for (const auto& seriesResponse : seriesResponses) {
    // The UID names folders: a response without a valid one is dropped.
    if (!model::layout::isValidUID(valueOf(seriesResponse, DCM_SeriesInstanceUID))) continue;
    KeyMap imageKeys;
    for (const auto& [tag, value] : seriesResponse) {
      if (!isReturnOnlyAttribute(tag)) imageKeys[tag] = value;
    }
    imageKeys[DCM_SOPInstanceUID] = "";
    imageKeys[DCM_StudyDate] = "";
    imageKeys[DCM_QueryRetrieveLevel] = "IMAGE";
    imageKeys[DCM_SliceLocation] = "";
    auto imageResponses = scu->find(imageKeys);
    if (!scu->lastOutcome() && lastOutcome_) lastOutcome_ = scu->lastOutcome();
    // SOP Instance UIDs name files as well.
    std::erase_if(imageResponses,
                  [](const KeyMap& r) { return !model::layout::isValidUID(valueOf(r, DCM_SOPInstanceUID)); });
    if (imageResponses.size() <= 2) continue;

    auto series = model::Series::create();
    series->setSeriesInstanceUID(valueOf(imageKeys, DCM_SeriesInstanceUID));
    series->setSeriesDescription(valueOf(imageKeys, DCM_SeriesDescription));
    series->setPatientName(valueOf(imageKeys, DCM_PatientName));
    series->setPatientBirthDate(parseDicomDate(valueOf(imageKeys, DCM_PatientBirthDate)));
    series->setSeriesModality(valueOf(imageKeys, DCM_Modality));
    series->setImageAxialSizeZ(static_cast<int>(imageResponses.size()));
    series->setTimeStamp(std::chrono::system_clock::now());
    if (const auto study = valueOf(imageKeys, DCM_StudyInstanceUID); model::layout::isValidUID(study))
      series->setStudyInstanceUID(study);
    if (const auto patientID = valueOf(imageKeys, DCM_PatientID); !patientID.empty())
      series->setPatientID(patientID);

    int index = 0;
    for (const auto& imageResponse : imageResponses) {
      auto image = model::Image::create();
      image->setSopInstanceUID(valueOf(imageResponse, DCM_SOPInstanceUID));
      image->setIndex(index);
      const std::string sliceLocation = valueOf(imageResponse, DCM_SliceLocation);
      image->setZPosition(sliceLocation.empty() ? static_cast<float>(index)
                                                : std::trunc(std::strtod(sliceLocation.c_str(), nullptr)));
      series->addImagesObject(image);
      image->setSeries(series);
      ++index;
    }
    result.push_back(series);
  }
  return result;
}

std::vector<std::shared_ptr<model::Series>> PacsCommands::findPatientsWithName(const std::string& name,
                                                                               const std::string& birthDate) {
  auto result = findPatientsWithName(name, birthDate, "CT");
  const Outcome ctOutcome = lastOutcome_;
  auto mr = findPatientsWithName(name, birthDate, "MR");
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
