#include "pacs/PatientSearch.h"

#include <QDate>
#include <QDateTime>
#include <algorithm>
#include <limits>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/CharacterSets.h"
#include "pacs/PacsCommands.h"
#include "pacs/SCU.h"

namespace pacs {

namespace {

// Bounds what one response may add to a series' count (Number of Frames is
// an IS of up to 12 digits; the count must fit an int).
constexpr long long kMaxFramesPerImage = 100000;

std::string valueOf(const KeyMap& map, const DcmTagKey& tag) {
  const auto it = map.find(tag);
  return it == map.end() ? std::string() : PacsCommands::getAsNSString(it->second);
}

OFString rawValueOf(const KeyMap& map, const DcmTagKey& tag) {
  const auto it = map.find(tag);
  return it == map.end() ? OFString() : it->second;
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

bool hasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// Upper case, '^' as space, no trailing spaces: the forms of one name that
// archives treat alike.
std::string normalisedName(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c == '^' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool isUniversal(const std::string& pattern) {
  return std::all_of(pattern.begin(), pattern.end(), [](char c) { return c == '*'; });
}

// Whether a series' returned Modality fits the one asked for. A plain value
// is checked, for archives that do not match on it; a series that does not
// say is taken as matched.
bool modalityFits(const KeyMap& response, const OFString& modality) {
  const std::string wanted(modality.c_str(), modality.length());
  if (wanted.empty() || hasWildcard(wanted)) return true;
  const std::string returned = valueOf(response, DCM_Modality);
  return returned.empty() || normalisedName(returned) == normalisedName(wanted);
}

bool isSingleDate(const std::string& text) {
  return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Frames of an image response: its Number of Frames where the PACS returns
// a positive one, else 1 (a single-frame image, or a PACS that does not say).
long long framesOf(const KeyMap& imageResponse) {
  const std::string text = valueOf(imageResponse, DCM_NumberOfFrames);
  char* end = nullptr;
  const long long frames = std::strtoll(text.c_str(), &end, 10);
  const bool whole = end != text.c_str() && std::string_view(end).find_first_not_of(' ') == std::string_view::npos;
  return whole && frames > 0 ? frames : 1;
}

long long framesOf(const std::vector<KeyMap>& imageResponses) {
  long long total = 0;
  for (const auto& response : imageResponses) total += std::min(framesOf(response), kMaxFramesPerImage);
  // The progress counter runs to four times the count in an int.
  return std::min<long long>(total, std::numeric_limits<int>::max() / 4);
}

// A series is a result when it can make a volume: at least three slices,
// frames of multi-frame objects counted each.
bool hasEnoughSlices(const std::vector<KeyMap>& imageResponses) { return framesOf(imageResponses) >= 3; }

// A Series record with its Image records from the attributes of the levels
// above the images and the image responses.
std::shared_ptr<model::Series> makeSeries(const KeyMap& attributes, const std::vector<KeyMap>& imageResponses) {
  auto series = model::Series::create();
  series->setSeriesInstanceUID(valueOf(attributes, DCM_SeriesInstanceUID));
  series->setSeriesDescription(valueOf(attributes, DCM_SeriesDescription));
  series->setPatientName(valueOf(attributes, DCM_PatientName));
  series->setPatientBirthDate(parseDicomDate(valueOf(attributes, DCM_PatientBirthDate)));
  series->setSeriesModality(valueOf(attributes, DCM_Modality));
  series->setImageAxialSizeZ(static_cast<int>(framesOf(imageResponses)));
  series->setTimeStamp(std::chrono::system_clock::now());
  // Recorded so that retrievals can name the series' study and patient.
  if (const auto study = valueOf(attributes, DCM_StudyInstanceUID); model::layout::isValidUID(study))
    series->setStudyInstanceUID(study);
  if (const auto patientID = valueOf(attributes, DCM_PatientID); !patientID.empty()) series->setPatientID(patientID);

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
  return series;
}

// SOP Instance UIDs name files: responses without a valid one are dropped.
void dropInvalidImages(std::vector<KeyMap>& imageResponses) {
  std::erase_if(imageResponses,
                [](const KeyMap& r) { return !model::layout::isValidUID(valueOf(r, DCM_SOPInstanceUID)); });
}

}  // namespace

bool PatientSearch::responseMatchesPatientKeys(const KeyMap& response, const OFString& name,
                                               const OFString& birthDate) {
  const std::string pattern(name.c_str(), name.length());
  if (!isUniversal(pattern)) {
    const auto it = response.find(DCM_PatientName);
    // A PACS that matched on the name returns it with the series.
    if (it == response.end()) return false;
    if (!nameMatches(pattern, std::string(it->second.c_str(), it->second.length()))) return false;
  }
  const std::string date(birthDate.c_str(), birthDate.length());
  if (isSingleDate(date)) {
    const std::string returned = valueOf(response, DCM_PatientBirthDate);
    if (!returned.empty() && returned != date) return false;
  }
  return true;
}

FindResult PatientSearch::find(const KeyMap& keys) {
  queryLog_.push_back(valueOf(keys, DCM_QueryRetrieveLevel));
  if (characterSet_.empty()) return scu_.find(keys);
  KeyMap withSet = keys;
  withSet[DCM_SpecificCharacterSet] = characterSet_;
  return scu_.find(withSet);
}

void PatientSearch::noteFailure(const Outcome& query) {
  if (!query && outcome_) outcome_ = query;
}

bool PatientSearch::goOn() {
  if (!watch_.stopped || !watch_.stopped()) return true;
  outcome_ = Outcome::failure(OutcomeKind::Cancelled, "Search stopped");
  return false;
}

void PatientSearch::told(int checked, int total) const {
  if (watch_.progress) watch_.progress(checked, total);
}

SeriesSearchResult PatientSearch::run(const OFString& name, const OFString& birthDate, const OFString& modality) {
  const PacsIdentity pacs{scu_.serverAddress, scu_.serverPort, scu_.serverAETitle};
  const auto known = SearchMethodMemory::methodFor(pacs);
  std::vector<std::shared_ptr<model::Series>> result;
  result.reserve(30);
  outcome_ = Outcome::success();

  if (known != SearchMethod::Hierarchical) {
    method_ = SearchMethod::Relational;
    relationalConfirmed_ = false;
    if (relational(name, birthDate, modality, result)) {
      if (relationalConfirmed_ && known != SearchMethod::Relational)
        SearchMethodMemory::remember(pacs, SearchMethod::Relational);
      return {std::move(result), outcome_};
    }
    result.clear();
    outcome_ = Outcome::success();
  }

  method_ = SearchMethod::Hierarchical;
  walkAnswered_ = false;
  hierarchical(name, birthDate, modality, result);
  if (walkAnswered_ && known != SearchMethod::Hierarchical)
    SearchMethodMemory::remember(pacs, SearchMethod::Hierarchical);
  return {std::move(result), outcome_};
}

bool PatientSearch::relational(const OFString& name, const OFString& birthDate, const OFString& modality,
                               std::vector<std::shared_ptr<model::Series>>& result) {
  KeyMap seriesKeys;
  seriesKeys[DCM_QueryRetrieveLevel] = "SERIES";
  seriesKeys[DCM_Modality] = modality;
  seriesKeys[DCM_SeriesDescription] = "";
  seriesKeys[DCM_PatientName] = name;
  seriesKeys[DCM_PatientBirthDate] = birthDate;
  seriesKeys[DCM_SeriesInstanceUID] = "";
  // Asked for so that a retrieval can name the series' study and patient.
  seriesKeys[DCM_PatientID] = "";
  seriesKeys[DCM_StudyInstanceUID] = "";
  FindResult seriesFound = find(seriesKeys);
  auto& seriesResponses = seriesFound.responses;
  const auto mismatch = [&](const KeyMap& response) { return !responseMatchesPatientKeys(response, name, birthDate); };
  if (!seriesFound.outcome) {
    if (seriesFound.refused) return false;
    // Lost or timed out: the walk would fare no better. Keep what arrived
    // of the patient's series.
    outcome_ = seriesFound.outcome;
    std::erase_if(seriesResponses, mismatch);
  }
  // An archive that cannot match series on the patient's keys answers with
  // other patients' series: that is a refusal too.
  if (std::any_of(seriesResponses.begin(), seriesResponses.end(), mismatch)) return false;
  const std::string namePattern(name.c_str(), name.length());
  // Remembered as working only when the answer was complete and could have
  // shown a mismatch.
  relationalConfirmed_ = outcome_ && !seriesResponses.empty() &&
                         (!isUniversal(namePattern) || isSingleDate(std::string(birthDate.c_str(), birthDate.length())));

  const int total = static_cast<int>(seriesResponses.size());
  int checked = 0;
  for (const auto& seriesResponse : seriesResponses) {
    if (!goOn()) break;
    told(checked++, total);
    // The UID names folders: a response without a valid one is dropped.
    if (!model::layout::isValidUID(valueOf(seriesResponse, DCM_SeriesInstanceUID))) continue;
    if (!modalityFits(seriesResponse, modality)) continue;
    KeyMap imageKeys;
    for (const auto& [tag, value] : seriesResponse) {
      if (!isReturnOnlyAttribute(tag)) imageKeys[tag] = value;
    }
    imageKeys[DCM_SOPInstanceUID] = "";
    imageKeys[DCM_StudyDate] = "";
    imageKeys[DCM_QueryRetrieveLevel] = "IMAGE";
    imageKeys[DCM_SliceLocation] = "";
    imageKeys[DCM_NumberOfFrames] = "";
    FindResult imagesFound = find(imageKeys);
    noteFailure(imagesFound.outcome);
    auto& imageResponses = imagesFound.responses;
    dropInvalidImages(imageResponses);
    if (!hasEnoughSlices(imageResponses)) continue;
    result.push_back(makeSeries(imageKeys, imageResponses));
  }
  if (outcome_.kind != OutcomeKind::Cancelled) told(total, total);
  return true;
}

std::vector<KeyMap> PatientSearch::studiesOf(const OFString& name, const OFString& birthDate) {
  const auto patientAttributes = [](const KeyMap& from) {
    KeyMap attributes;
    for (const DcmTagKey& tag : {DCM_PatientName, DCM_PatientBirthDate, DCM_PatientID}) {
      if (const auto it = from.find(tag); it != from.end()) attributes[tag] = it->second;
    }
    return attributes;
  };
  std::vector<KeyMap> studies;
  std::set<std::string> seenStudies;
  const auto addStudy = [&](KeyMap attributes, const KeyMap& studyResponse) {
    const std::string uid = valueOf(studyResponse, DCM_StudyInstanceUID);
    // Study UIDs become retrieval keys: only valid ones, each once.
    if (!model::layout::isValidUID(uid) || !seenStudies.insert(uid).second) return;
    attributes[DCM_StudyInstanceUID] = uid.c_str();
    studies.push_back(std::move(attributes));
  };

  if (scu_.queryInformationModel != 0) {
    // Study Root: the patient's attributes are study-level keys.
    const KeyMap keys{{DCM_QueryRetrieveLevel, "STUDY"},
                      {DCM_PatientName, name},
                      {DCM_PatientBirthDate, birthDate},
                      {DCM_PatientID, ""},
                      {DCM_StudyInstanceUID, ""}};
    const FindResult found = find(keys);
    walkAnswered_ = found.outcome.ok();
    noteFailure(found.outcome);
    for (const auto& response : found.responses) addStudy(patientAttributes(response), response);
    return studies;
  }

  const KeyMap patientKeys{{DCM_QueryRetrieveLevel, "PATIENT"},
                           {DCM_PatientName, name},
                           {DCM_PatientBirthDate, birthDate},
                           {DCM_PatientID, ""}};
  const FindResult patients = find(patientKeys);
  walkAnswered_ = patients.outcome.ok();
  noteFailure(patients.outcome);
  std::set<std::string> seenPatients;
  for (const auto& patient : patients.responses) {
    const OFString patientID = rawValueOf(patient, DCM_PatientID);
    // Patient Root needs the Patient ID as the key of every lower level.
    if (patientID.empty() || !seenPatients.insert(patientID.c_str()).second) continue;
    const KeyMap studyKeys{
        {DCM_QueryRetrieveLevel, "STUDY"}, {DCM_PatientID, patientID}, {DCM_StudyInstanceUID, ""}};
    const FindResult studiesFound = find(studyKeys);
    noteFailure(studiesFound.outcome);
    for (const auto& response : studiesFound.responses) addStudy(patientAttributes(patient), response);
  }
  return studies;
}

std::vector<KeyMap> PatientSearch::imagesOf(const SeriesAttributes& series) {
  KeyMap keys{{DCM_QueryRetrieveLevel, "IMAGE"},
              {DCM_StudyInstanceUID, rawValueOf(series, DCM_StudyInstanceUID)},
              {DCM_SeriesInstanceUID, rawValueOf(series, DCM_SeriesInstanceUID)},
              {DCM_SOPInstanceUID, ""},
              {DCM_SliceLocation, ""},
              {DCM_NumberOfFrames, ""}};
  if (scu_.queryInformationModel == 0) keys[DCM_PatientID] = rawValueOf(series, DCM_PatientID);
  FindResult found = find(keys);
  noteFailure(found.outcome);
  dropInvalidImages(found.responses);
  return std::move(found.responses);
}

void PatientSearch::hierarchical(const OFString& name, const OFString& birthDate, const OFString& modality,
                                 std::vector<std::shared_ptr<model::Series>>& result) {
  // The number of series grows with each study's answer.
  int checked = 0, total = 0;
  for (const KeyMap& study : studiesOf(name, birthDate)) {
    if (!goOn()) return;
    KeyMap seriesKeys{{DCM_QueryRetrieveLevel, "SERIES"},
                      {DCM_StudyInstanceUID, rawValueOf(study, DCM_StudyInstanceUID)},
                      {DCM_Modality, modality},
                      {DCM_SeriesDescription, ""},
                      {DCM_SeriesInstanceUID, ""}};
    if (scu_.queryInformationModel == 0) seriesKeys[DCM_PatientID] = rawValueOf(study, DCM_PatientID);
    const FindResult seriesFound = find(seriesKeys);
    noteFailure(seriesFound.outcome);
    const auto& seriesResponses = seriesFound.responses;
    total += static_cast<int>(seriesResponses.size());
    for (const auto& response : seriesResponses) {
      if (!goOn()) return;
      told(checked++, total);
      const OFString uid = rawValueOf(response, DCM_SeriesInstanceUID);
      // The UID names folders: a response without a valid one is dropped.
      if (!model::layout::isValidUID(valueOf(response, DCM_SeriesInstanceUID))) continue;
      if (!modalityFits(response, modality)) continue;
      const std::string returned = valueOf(response, DCM_Modality);

      SeriesAttributes attributes = study;
      attributes[DCM_SeriesInstanceUID] = uid;
      attributes[DCM_Modality] = returned.empty() ? modality : OFString(returned.c_str());
      if (const auto it = response.find(DCM_SeriesDescription); it != response.end())
        attributes[DCM_SeriesDescription] = it->second;
      const auto images = imagesOf(attributes);
      if (!hasEnoughSlices(images)) continue;
      result.push_back(makeSeries(attributes, images));
    }
  }
  told(checked, total);
}

}  // namespace pacs
