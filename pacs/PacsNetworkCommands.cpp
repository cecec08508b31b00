// The network commands of PacsCommands: searches and retrievals.
#include <QList>
#include <QString>
#include <algorithm>
#include <cctype>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "model/Series.h"
#include "pacs/CharacterSets.h"
#include "pacs/PacsCommands.h"
#include "pacs/DicomWeb.h"
#include "pacs/PacsConfig.h"
#include "pacs/PatientSearch.h"
#include "pacs/SCU.h"
#include "platform/UserDefaults.h"

namespace pacs {

namespace {

// A PACS that did not answer (or could not be reached) will not answer the
// next form of the same question either: each try would cost the whole time
// limit again.
bool unreachable(const Outcome& outcome) {
  return outcome.kind == OutcomeKind::Network || outcome.kind == OutcomeKind::Timeout;
}


// A text for a key: kept when it is plain ASCII, else empty (which a PACS
// treats as matching everything).
OFString asciiKey(const std::string& text) { return isAscii(text) ? OFString(text.c_str()) : OFString(); }

// Search results whose decoded name does not match what was typed (a
// wildcard query brings neighbours along).
void keepMatchingNames(std::vector<std::shared_ptr<model::Series>>& found, const std::string& namePattern) {
  std::erase_if(found, [&](const std::shared_ptr<model::Series>& series) {
    return !nameMatches(namePattern, series->patientName().value_or(""));
  });
}

// The name up to its first non-ASCII character.
std::string asciiStartOf(const std::string& name) {
  const auto end = std::find_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::string start(name.begin(), end);
  while (!start.empty() && (start.back() == '*' || start.back() == '?')) start.pop_back();
  return start;
}

}  // namespace

std::string PacsCommands::nameKeyFor(const std::string& typed) {
  std::string key;
  const QString text = QString::fromUtf8(typed.c_str());
  for (const char32_t c : text.toUcs4()) {
    // A backslash would split the key into several values, and control
    // characters are no part of a name: both stand for one character.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      key += '?';
    } else {
      key += QString::fromUcs4(&c, 1).toStdString();
    }
  }
  if (key.empty() || key.back() != '*') key += '*';
  return key;
}

std::unique_ptr<SCU> PacsCommands::createSCU() {
  return std::make_unique<SCU>(pacsConfigFrom(platform::UserDefaults::standard()));
}

Archive PacsCommands::archive() const {
  if (archive_) return *archive_;
  const ArchiveList list = ArchiveList::load(platform::UserDefaults::standard());
  return *list.defaultArchive();
}

std::optional<Archive> PacsCommands::archiveNamed(const std::string& name) {
  const ArchiveList list = ArchiveList::load(platform::UserDefaults::standard());
  if (const Archive* found = name.empty() ? list.defaultArchive() : list.find(name)) return *found;
  return std::nullopt;
}

std::string PacsCommands::getAsNSString(OFString value) {
  return textFromPacs(std::string(value.c_str(), value.length()));
}

std::vector<std::shared_ptr<model::Series>> PacsCommands::search(const std::string& name,
                                                                 const std::string& birthDate,
                                                                 const std::string& modality) {
  const Archive target = archive();
  auto found = target.kind == ArchiveKind::DicomWeb ? searchWeb(target.web, name, birthDate, modality)
                                                    : searchDimse(target.dimse, name, birthDate, modality);
  for (const auto& series : found) series->setArchiveName(target.name);
  return found;
}

std::vector<std::shared_ptr<model::Series>> PacsCommands::searchWeb(const WebArchiveConfig& web, const std::string& name,
                                                                    const std::string& birthDate,
                                                                    const std::string& modality) {
  DicomWebSearch search(web);
  search.setWatch(searchWatch_);
  auto result = search.run(name, birthDate, modality);
  lastOutcome_ = search.outcome();
  lastSearchMethod_ = SearchMethod::Relational;
  lastSearchQueries_.insert(lastSearchQueries_.end(), search.requests().begin(), search.requests().end());
  return result;
}

std::vector<std::shared_ptr<model::Series>> PacsCommands::searchDimse(const PacsConfig& config, const std::string& name,
                                                                      const std::string& birthDate,
                                                                      const std::string& modality) {
  const auto scu = std::make_unique<SCU>(config);
  if (isAscii(name)) {
    PatientSearch search(*scu, lastSearchQueries_);
    search.setWatch(searchWatch_);
    auto result = search.run(asciiKey(name), asciiKey(birthDate), asciiKey(modality));
    lastOutcome_ = search.outcome();
    lastSearchMethod_ = search.method();
    return result;
  }
  // A name in another script: as typed, in UTF-8, first. When the archive
  // refuses the set or matches nothing (many compare bytes, and "Ü" is two
  // of them in UTF-8; some convert and match nothing), ask with wildcards
  // for the non-ASCII letters, then by the ASCII start of the name alone,
  // and keep the names that match what was typed.
  struct Attempt {
    std::string pattern;
    const char* characterSet;
  };
  std::vector<Attempt> attempts{{name, "ISO_IR 192"}, {wildcardForNonAscii(name), ""}};
  if (const std::string start = asciiStartOf(name); !start.empty()) {
    attempts.push_back({start + "*", ""});
    // Archives that match letter case exactly hold most names in capitals.
    std::string upper = start;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper != start) attempts.push_back({upper + "*", ""});
  }
  std::vector<std::shared_ptr<model::Series>> result;
  for (const auto& attempt : attempts) {
    PatientSearch search(*scu, lastSearchQueries_);
    search.setWatch(searchWatch_);
    if (*attempt.characterSet) search.setCharacterSet(attempt.characterSet);
    result = search.run(OFString(attempt.pattern.c_str()), asciiKey(birthDate), asciiKey(modality));
    keepMatchingNames(result, name);
    lastOutcome_ = search.outcome();
    lastSearchMethod_ = search.method();
    if (!result.empty() || unreachable(lastOutcome_) || lastOutcome_.kind == OutcomeKind::Cancelled) break;
  }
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
  if (lastOutcome_.kind == OutcomeKind::Cancelled) return result;
  auto mr = search(name, birthDate, "MR");
  if (!ctOutcome) lastOutcome_ = ctOutcome;
  result.insert(result.end(), mr.begin(), mr.end());
  return result;
}

Outcome PacsCommands::move(const KeyMap& keys, const std::string& path, std::stop_token stop) {
  const Archive target = archive();
  RetrievalResult result;
  if (target.kind == ArchiveKind::DicomWeb) {
    const auto text = [&keys](const DcmTagKey& tag) {
      const auto it = keys.find(tag);
      return it == keys.end() ? std::string() : std::string(it->second.c_str());
    };
    const bool image = text(DCM_QueryRetrieveLevel) == "IMAGE";
    result = retrieveByWado(target.web,
                            {text(DCM_StudyInstanceUID), text(DCM_SeriesInstanceUID),
                             image ? text(DCM_SOPInstanceUID) : std::string(), text(DCM_PatientID)},
                            path, stop);
  } else {
    result = SCU(target.dimse).retrieve(keys, path, std::move(stop));
  }
  lastOutcome_ = result.outcome;
  lastReceivedFiles_.assign(result.receivedFiles.begin(), result.receivedFiles.end());
  return lastOutcome_;
}

void PacsCommands::moveSeries(const std::string& seriesInstanceUID, const std::string& path,
                              const std::string& studyInstanceUID, const std::string& patientID) {
  moveSeries(seriesInstanceUID, path, studyInstanceUID, patientID, std::stop_token());
}

Outcome PacsCommands::moveSeries(const std::string& seriesInstanceUID, const std::string& path,
                                 const std::string& studyInstanceUID, const std::string& patientID,
                                 std::stop_token stop) {
  // Archives retrieve a series at the series level, named by its own and
  // its study's UIDs (and the patient under Patient Root).
  KeyMap keys;
  keys[DCM_QueryRetrieveLevel] = "SERIES";
  keys[DCM_SeriesInstanceUID] = asciiKey(seriesInstanceUID);
  if (!studyInstanceUID.empty()) keys[DCM_StudyInstanceUID] = asciiKey(studyInstanceUID);
  if (!patientID.empty()) keys[DCM_PatientID] = asciiKey(patientID);
  return move(keys, path, std::move(stop));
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
  move(keys, path, {});
}

Outcome PacsCommands::echo() {
  const Archive target = archive();
  lastOutcome_ = target.kind == ArchiveKind::DicomWeb ? DicomWebSearch(target.web).test() : SCU(target.dimse).echo();
  return lastOutcome_;
}

std::optional<platform::Image> PacsCommands::renderedImageWith(const std::string& sopInstanceUID,
                                                               const std::string& studyInstanceUID,
                                                               const std::string& seriesInstanceUID, int width) {
  const Archive target = archive();
  if (target.kind != ArchiveKind::DicomWeb) return std::nullopt;
  return renderedPreview(target.web, {studyInstanceUID, seriesInstanceUID, sopInstanceUID, {}}, width);
}

}  // namespace pacs
