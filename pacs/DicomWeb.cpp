#include "pacs/DicomWeb.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "platform/FileDescriptor.h"
#include "pacs/CharacterSets.h"
#include "pacs/Multipart.h"
#include "pacs/WebClient.h"

namespace pacs {

namespace {

constexpr const char* kJson = "application/dicom+json";
constexpr const char* kDicomParts = "multipart/related; type=\"application/dicom\"; transfer-syntax=*";
// Archives that take no transfer-syntax parameter send their stored syntax
// when none is named in most cases; asked only after a refusal.
constexpr const char* kDicomPartsPlain = "multipart/related; type=\"application/dicom\"";
// No search brings more than this many series, nor a series more images.
constexpr int kMaxSeries = 2000;
constexpr int kMaxInstances = 100000;
constexpr long long kMaxFramesPerImage = 100000;
// A part's header (meta information and the data set up to the pixels) is
// read with values up to this size; larger values stay on disk.
constexpr Uint32 kHeaderValueLimit = 1024;
// The first bytes of every part are kept in memory for the checks: almost
// every header fits, and the file is read back only when it does not.
constexpr std::size_t kHeadBytes = 64 * 1024;

// Tags of what the rows show.
const char* const kSeriesFields[] = {"00080020", "00081030", "0008103E", "00100020", "00100040", "00100030",
                                     "00100010", "00201209", "0020000D", "00080060", "0020000E"};
const char* const kInstanceFields[] = {"00080018", "00280008", "00200013", "00201041", "00080016"};

// What archives turned down once (fuzzy matching, rendering) is not asked
// of them again in this run.
std::mutex& answerMemoryMutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& withoutFuzzyMatching() {
  static std::set<std::string> s;
  return s;
}

// Archives that do not render, by base URL.
std::set<std::string>& withoutRendering() {
  static std::set<std::string> s;
  return s;
}

std::string uppercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::optional<model::Date> parseDicomDate(const std::string& text) {
  const QDate date = QDate::fromString(QString::fromStdString(text), "yyyyMMdd");
  if (!date.isValid()) return std::nullopt;
  return model::Date(std::chrono::milliseconds(QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch()));
}

long long framesOf(const QJsonObject& instance) {
  bool ok = false;
  const long long frames = QString::fromStdString(dicomJsonText(instance, "00280008")).trimmed().toLongLong(&ok);
  return ok && frames > 0 ? std::min(frames, kMaxFramesPerImage) : 1;
}

long long instanceNumberOf(const QJsonObject& instance) {
  bool ok = false;
  const long long n = QString::fromStdString(dicomJsonText(instance, "00200013")).trimmed().toLongLong(&ok);
  return ok ? n : std::numeric_limits<long long>::max();
}

// The name up to its first non-ASCII character, without trailing wildcards.
std::string asciiStartOf(const std::string& name) {
  const auto end = std::find_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::string start(name.begin(), end);
  while (!start.empty() && (start.back() == '*' || start.back() == '?')) start.pop_back();
  return start;
}

// The name pattern as sent: "^" and spaces between the components as "*"
// (URLs carry "^" only encoded, and some archives match without decoding);
// the answers are kept by the name rule afterwards.
std::string queryPatternOf(const std::string& pattern) {
  std::string out;
  for (const char c : pattern) {
    const char sent = (c == '^' || c == ' ') ? '*' : c;
    if (sent == '*' && !out.empty() && out.back() == '*') continue;
    out += sent;
  }
  return out;
}

// A query's answer is DICOM JSON, or plain JSON as some archives label it.
// Anything else (a proxy's login page sent with 200, say) is a fault: read as
// no matches it would tell the user the patient has no series.
Outcome jsonContentType(const QString& contentType) {
  const QString media = contentType.section(';', 0, 0).trimmed().toLower();
  if (media.isEmpty() || media == kJson || media == "application/json") return Outcome::success();
  return Outcome::failure(OutcomeKind::BadData,
                          "The archive did not answer with DICOM JSON (it sent " + media.toStdString() + ")");
}

// The datasets of a query's answer: a JSON array, or nothing at all.
Outcome objectsOf(const QByteArray& body, std::vector<QJsonObject>& out) {
  if (body.trimmed().isEmpty()) return Outcome::success();
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray())
    return Outcome::failure(OutcomeKind::BadData, "The archive did not answer with DICOM JSON");
  for (const QJsonValue& v : document.array())
    if (v.isObject()) out.push_back(v.toObject());
  return Outcome::success();
}

// ---- WADO-RS: the parts of the body into files ----

struct Expected {
  std::string study, series, instance, patientID;
};

class InstanceWriter : public MultipartConsumer {
 public:
  InstanceWriter(std::string folder, Expected expected, RetrievalResult& result, std::function<void(int)> onInstance)
      : folder_(std::move(folder)), expected_(std::move(expected)), result_(result), onInstance_(std::move(onInstance)),
        tempPath_(folder_ + "/.incoming") {}
  ~InstanceWriter() override { discard(); }

  bool beginPart(const std::map<std::string, std::string>& headers) override {
    const auto type = headers.find("content-type");
    if (type != headers.end() && QString::fromStdString(type->second).trimmed().startsWith("application/dicom", Qt::CaseInsensitive) == false) {
      fault_ = Outcome::failure(OutcomeKind::BadData, "The archive sent a part that is not DICOM (\"" + type->second + "\")");
      return false;
    }
    head_.clear();
    // A plain descriptor: the pieces are large and go straight to the file.
    file_ = platform::FileDescriptor(::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file_) {
      fault_ = Outcome::failure(OutcomeKind::Disk, "Could not write into the series folder " + folder_);
      return false;
    }
    return true;
  }

  bool partData(const char* data, std::size_t size) override {
    if (head_.size() < kHeadBytes) head_.append(data, std::min(size, kHeadBytes - head_.size()));
    while (size > 0) {
      const ssize_t written = ::write(file_.get(), data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        fault_ = Outcome::failure(OutcomeKind::Disk, "Could not write into the series folder " + folder_);
        return false;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  bool endPart() override {
    file_.reset();
    const std::string why = keepPart();
    if (!why.empty()) {
      ::unlink(tempPath_.c_str());
      if (firstRefusal_.empty()) firstRefusal_ = why;
      ++result_.refused;
    }
    return fault_.ok();
  }

  const Outcome& fault() const { return fault_; }
  const std::string& firstRefusal() const { return firstRefusal_; }

  void discard() {
    file_.reset();
    ::unlink(tempPath_.c_str());
  }

 private:
  std::string value(DcmDataset& dataset, const DcmTagKey& tag) {
    OFString v;
    return dataset.findAndGetOFString(tag, v).good() ? std::string(v.c_str()) : std::string();
  }

  // Where the Pixel Data element starts among the kept bytes (little
  // endian, at an even offset as every element does), or npos.
  std::size_t pixelDataAt() const {
    static constexpr std::string_view kPixelDataTag("\xE0\x7F\x10\x00", 4);
    for (std::size_t at = head_.find(kPixelDataTag); at != std::string::npos; at = head_.find(kPixelDataTag, at + 1))
      if (at % 2 == 0) return at;
    return std::string::npos;
  }

  // Reads the part's header, all of it but the pixels: from the bytes kept
  // in memory when the pixels start among them, else from the file.
  bool readHeader(DcmFileFormat& file) const {
    try {
      if (const std::size_t end = pixelDataAt(); end != std::string::npos) {
        DcmInputBufferStream stream;
        stream.setBuffer(head_.data(), static_cast<offile_off_t>(end));
        stream.setEos();
        file.transferInit();
        const OFCondition read = file.read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
        file.transferEnd();
        // What looked like the pixels' tag may have been inside a value: then
        // the header is read again from the file.
        OFString uid;
        if (read.good() && file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good()) return true;
        file.clear();
      }
      return file.loadFile(tempPath_.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueLimit).good();
    } catch (const std::exception&) {
      return false;
    }
  }

  // Keeps the part as the object's file, or says why it is refused: the
  // checks of our storage listener.
  std::string keepPart() {
    DcmFileFormat file;
    if (!readHeader(file)) return "a part that is not DICOM";
    DcmDataset& dataset = *file.getDataset();
    const std::string sopClass = value(dataset, DCM_SOPClassUID);
    const std::string instance = value(dataset, DCM_SOPInstanceUID);
    if (!model::layout::isValidUID(instance)) return "an object with an invalid SOP Instance UID";
    if (!acceptsStorageClass(sopClass)) return "an object of a kind the viewer does not take";
    const std::string study = value(dataset, DCM_StudyInstanceUID);
    const std::string series = value(dataset, DCM_SeriesInstanceUID);
    const std::string patientID = value(dataset, DCM_PatientID);
    const auto differs = [](const std::string& wanted, const std::string& got) { return !wanted.empty() && wanted != got; };
    if (differs(expected_.study, study) || differs(expected_.series, series) || differs(expected_.instance, instance) ||
        differs(expected_.patientID, patientID) || (seenPatientID_ && *seenPatientID_ != patientID))
      return "an object of another patient, study, series or image";
    const std::string name = retrievedFileName(sopClass, instance);
    if (result_.receivedFiles.count(name)) return "a second copy of an image";
    // Takes the place of a file of the same name left by an earlier try.
    if (std::rename(tempPath_.c_str(), (folder_ + "/" + name).c_str()) != 0) {
      fault_ = Outcome::failure(OutcomeKind::Disk, "Could not write into the series folder " + folder_);
      return "a file that could not be written";
    }
    if (!seenPatientID_) seenPatientID_ = patientID;
    result_.receivedFiles.insert(name);
    if (onInstance_) onInstance_(static_cast<int>(result_.receivedFiles.size()));
    return {};
  }

  std::string folder_;
  Expected expected_;
  RetrievalResult& result_;
  std::function<void(int)> onInstance_;
  std::string tempPath_;
  platform::FileDescriptor file_;
  std::string head_;  // the part's first bytes
  Outcome fault_;
  std::string firstRefusal_;
  std::optional<std::string> seenPatientID_;  // of the first object kept
};

std::string wadoPath(const WadoTarget& t) {
  std::string path = "/studies/" + t.studyInstanceUID + "/series/" + t.seriesInstanceUID;
  if (!t.sopInstanceUID.empty()) path += "/instances/" + t.sopInstanceUID;
  return path;
}

bool validTarget(const WadoTarget& t) {
  return model::layout::isValidUID(t.studyInstanceUID) && model::layout::isValidUID(t.seriesInstanceUID) &&
         (t.sopInstanceUID.empty() || model::layout::isValidUID(t.sopInstanceUID));
}

}  // namespace

std::string dicomJsonText(const QJsonObject& dataset, const char* tag) {
  const QJsonArray values = dataset.value(tag).toObject().value("Value").toArray();
  if (values.isEmpty()) return {};
  const QJsonValue first = values.first();
  if (first.isObject()) return first.toObject().value("Alphabetic").toString().toStdString();
  if (first.isDouble()) {
    const double d = first.toDouble();
    if (std::floor(d) == d && std::abs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return QString::number(d, 'g', 17).toStdString();
  }
  return first.toString().toStdString();
}

// ---- QIDO-RS ----

bool DicomWebSearch::goOn(const std::stop_token& stop) {
  if (outcome_.kind == OutcomeKind::Cancelled) return false;
  if (!stop.stop_requested() && !(watch_.stopped && watch_.stopped())) return true;
  outcome_ = Outcome::failure(OutcomeKind::Cancelled, "Search stopped");
  return false;
}

void DicomWebSearch::told(int checked, int total) const {
  if (watch_.progress) watch_.progress(checked, total);
}

std::vector<QJsonObject> DicomWebSearch::pagedQuery(const std::string& path, const std::stop_token& stop,
                                                     int maxAnswers) {
  WebClient client(config_);
  // A stop ends the request in flight, not only the next one.
  if (watch_.stopped) client.setStopPoll(watch_.stopped);
  std::vector<QJsonObject> all;
  const char joiner = path.find('?') == std::string::npos ? '?' : '&';
  for (int offset = 0; offset < maxAnswers;) {
    if (!goOn(stop)) return all;
    const int limit = std::min(pageSize_, maxAnswers - offset);
    const std::string page = path + joiner + "limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset);
    requests_.push_back(page);
    QByteArray body;
    outcome_ = client.getWhole({page, kJson}, body, stop, 64u << 20, jsonContentType);
    if (outcome_.kind == OutcomeKind::Cancelled) outcome_ = Outcome::failure(OutcomeKind::Cancelled, "Search stopped");
    std::vector<QJsonObject> answers;
    if (outcome_) outcome_ = objectsOf(body, answers);
    if (!outcome_) return all;
    all.insert(all.end(), answers.begin(), answers.end());
    if (static_cast<int>(answers.size()) < limit) break;
    offset += limit;
  }
  return all;
}

std::vector<QJsonObject> DicomWebSearch::seriesMatching(const std::string& namePattern, const std::string& birthDate,
                                                        const std::string& modality, const std::stop_token& stop) {
  std::string path =
      "/series?PatientName=" + queryValue(queryPatternOf(namePattern)) + "&Modality=" + queryValue(modality);
  if (!birthDate.empty()) path += "&PatientBirthDate=" + queryValue(birthDate);
  for (const char* field : kSeriesFields) path += std::string("&includefield=") + field;
  bool fuzzy = false;
  {
    const std::lock_guard lock(answerMemoryMutex());
    fuzzy = !withoutFuzzyMatching().count(config_.baseUrl);
  }
  if (fuzzy) {
    auto found = pagedQuery(path + "&fuzzymatching=true", stop, kMaxSeries);
    // An archive that does not know the parameter turns the query down.
    if (outcome_ || outcome_.kind != OutcomeKind::Refused || outcome_.message.find("HTTP 400") == std::string::npos)
      return found;
    const std::lock_guard lock(answerMemoryMutex());
    withoutFuzzyMatching().insert(config_.baseUrl);
  }
  return pagedQuery(path, stop, kMaxSeries);
}

std::shared_ptr<model::Series> DicomWebSearch::seriesWithImages(const QJsonObject& answer, const std::stop_token& stop) {
  const std::string study = dicomJsonText(answer, "0020000D");
  const std::string uid = dicomJsonText(answer, "0020000E");
  if (!model::layout::isValidUID(study) || !model::layout::isValidUID(uid)) return nullptr;
  std::string path = "/studies/" + study + "/series/" + uid + "/instances?";
  for (const char* field : kInstanceFields) path += std::string("includefield=") + field + "&";
  path.pop_back();
  auto instances = pagedQuery(path, stop, kMaxInstances);
  if (!outcome_) return nullptr;
  std::erase_if(instances, [](const QJsonObject& i) { return !model::layout::isValidUID(dicomJsonText(i, "00080018")); });
  std::stable_sort(instances.begin(), instances.end(),
                   [](const QJsonObject& a, const QJsonObject& b) { return instanceNumberOf(a) < instanceNumberOf(b); });
  long long frames = 0;
  for (const auto& i : instances) frames += framesOf(i);
  frames = std::min<long long>(frames, std::numeric_limits<int>::max() / 4);
  // A volume needs three slices (the frames of a multi-frame object each count).
  if (frames < 3) return nullptr;

  auto series = model::Series::create();
  series->setSeriesInstanceUID(uid);
  series->setSeriesDescription(dicomJsonText(answer, "0008103E"));
  series->setPatientName(dicomJsonText(answer, "00100010"));
  series->setPatientBirthDate(parseDicomDate(dicomJsonText(answer, "00100030")));
  series->setSeriesModality(dicomJsonText(answer, "00080060"));
  series->setImageAxialSizeZ(static_cast<int>(frames));
  series->setTimeStamp(std::chrono::system_clock::now());
  series->setStudyInstanceUID(study);
  if (const auto patientID = dicomJsonText(answer, "00100020"); !patientID.empty()) series->setPatientID(patientID);
  if (const auto studyDate = parseDicomDate(dicomJsonText(answer, "00080020"))) series->setStudyDate(*studyDate);
  if (const auto sex = dicomJsonText(answer, "00100040"); !sex.empty()) series->setPatientSex(sex);
  int index = 0;
  for (const auto& instance : instances) {
    auto image = model::Image::create();
    image->setSopInstanceUID(dicomJsonText(instance, "00080018"));
    image->setIndex(index);
    const std::string location = dicomJsonText(instance, "00201041");
    image->setZPosition(location.empty() ? static_cast<float>(index) : std::trunc(std::strtod(location.c_str(), nullptr)));
    series->addImagesObject(image);
    image->setSeries(series);
    ++index;
  }
  return series;
}

std::vector<std::shared_ptr<model::Series>> DicomWebSearch::run(const std::string& namePattern,
                                                                const std::string& birthDate,
                                                                const std::string& modality,
                                                                const std::stop_token& stop) {
  outcome_ = Outcome::success();
  requests_.clear();
  // As typed first; when that finds nothing on an archive that compares
  // letters exactly, by the ASCII start of the name and in capitals, and
  // the answers are kept by the one name rule.
  std::vector<std::string> attempts{namePattern};
  if (!isAscii(namePattern)) attempts.push_back(wildcardForNonAscii(namePattern));
  if (const std::string start = asciiStartOf(namePattern); !start.empty()) {
    if (start + "*" != namePattern) attempts.push_back(start + "*");
    if (uppercase(start) != start) attempts.push_back(uppercase(start) + "*");
  }
  std::vector<QJsonObject> answers;
  for (const auto& attempt : attempts) {
    answers = seriesMatching(attempt, birthDate, modality, stop);
    std::erase_if(answers, [&](const QJsonObject& a) {
      const std::string date = dicomJsonText(a, "00100030");
      return !nameMatches(namePattern, dicomJsonText(a, "00100010")) ||
             (!birthDate.empty() && !date.empty() && date != birthDate);
    });
    if (!answers.empty() || !outcome_) break;
  }
  std::vector<std::shared_ptr<model::Series>> found;
  std::set<std::string> seen;
  const int total = static_cast<int>(answers.size());
  int checked = 0;
  for (const auto& answer : answers) {
    if (!outcome_ || !goOn(stop)) break;
    told(checked++, total);
    if (!seen.insert(dicomJsonText(answer, "0020000E")).second) continue;
    // The archive may match loosely: the modality is checked here.
    const std::string returned = dicomJsonText(answer, "00080060");
    if (!returned.empty() && uppercase(returned) != uppercase(modality)) continue;
    if (auto series = seriesWithImages(answer, stop)) found.push_back(std::move(series));
  }
  if (outcome_) told(total, total);
  return found;
}

Outcome DicomWebSearch::test() {
  const WebClient client(config_);
  QByteArray body;
  outcome_ = client.getWhole({"/studies?limit=1", kJson}, body, {}, 64u << 20, jsonContentType);
  std::vector<QJsonObject> studies;
  if (outcome_) outcome_ = objectsOf(body, studies);
  return outcome_;
}

// ---- WADO-RS ----

// One request for the whole series, read as it arrives. Asking for each
// instance by its own request (after listing them) was measured against
// Orthanc: even four at a time it took two to three times as long and cost
// the archive four times the CPU (tavrin_bench_pacs shows it beside ours).
RetrievalResult retrieveByWado(const WebArchiveConfig& config, const WadoTarget& target, const std::string& folder,
                               const std::stop_token& stop, const std::function<void(int)>& onInstance) {
  RetrievalResult result;
  if (!validTarget(target)) {
    result.outcome = Outcome::failure(OutcomeKind::BadData, "The series has no valid UIDs to ask for");
    return result;
  }
  const WebClient client(config);
  InstanceWriter writer(folder, {target.studyInstanceUID, target.seriesInstanceUID, target.sopInstanceUID, target.patientID},
                        result, onInstance);
  std::unique_ptr<MultipartReader> reader;
  Outcome typeFault;
  const auto check = [&](const QString& contentType) {
    const auto boundary = MultipartReader::boundaryOf(contentType.toStdString());
    if (!boundary || !contentType.startsWith("multipart/related", Qt::CaseInsensitive)) {
      typeFault = Outcome::failure(OutcomeKind::BadData, "The archive did not send DICOM images (it sent \"" +
                                                             contentType.toStdString() + "\")");
      return typeFault;
    }
    reader = std::make_unique<MultipartReader>(*boundary, writer);
    return Outcome::success();
  };
  const auto sink = [&](const char* data, std::size_t size) { return reader->feed(data, size); };
  const std::string notFound = "The archive does not hold this series";
  Outcome outcome = client.get({wadoPath(target), kDicomParts, notFound}, check, sink, stop);
  if (!outcome && client.lastStatus() >= 400 && client.lastStatus() != 401 && client.lastStatus() != 403 &&
      client.lastStatus() != 404 && result.receivedFiles.empty()) {
    // An archive that does not take "transfer-syntax=*".
    reader.reset();
    outcome = client.get({wadoPath(target), kDicomPartsPlain, notFound}, check, sink, stop);
  }
  result.associated = client.lastStatus() != 0;
  writer.discard();
  const std::size_t arrived = result.receivedFiles.size();
  if (!writer.fault().ok()) {
    result.outcome = writer.fault();
  } else if (!outcome) {
    result.outcome = outcome.kind == OutcomeKind::BadData && reader && !reader->fault().empty() && reader->fault() != "stopped"
                         ? Outcome::failure(OutcomeKind::BadData, "The archive's answer is not a proper multipart body: " + reader->fault())
                         : outcome;
    if (!typeFault.ok()) result.outcome = typeFault;
  } else if (!reader) {
    result.outcome = Outcome::failure(OutcomeKind::BadData, "The archive sent no images");
  } else if (!reader->finished()) {
    result.outcome = Outcome::failure(OutcomeKind::Network, std::string("The archive's answer broke off ") +
                                                                (reader->insidePart() ? "in the middle of an image" : "before its end") +
                                                                " after " + std::to_string(arrived) + " images");
  } else if (result.refused > 0) {
    result.outcome = Outcome::failure(OutcomeKind::BadData, "Refused " + std::to_string(result.refused) +
                                                                (result.refused == 1 ? " object" : " objects") +
                                                                " the archive sent without being asked: " + writer.firstRefusal());
  } else if (arrived == 0) {
    result.outcome = Outcome::failure(OutcomeKind::Refused, "The archive sent no images of this series");
  } else {
    result.outcome = Outcome::success();
  }
  return result;
}

std::optional<platform::Image> renderedPreview(const WebArchiveConfig& config, const WadoTarget& target, int width,
                                               const std::stop_token& stop) {
  if (!validTarget(target) || target.sopInstanceUID.empty() || width <= 0) return std::nullopt;
  {
    const std::lock_guard lock(answerMemoryMutex());
    if (withoutRendering().count(config.baseUrl)) return std::nullopt;
  }
  const WebClient client(config);
  QByteArray body;
  const std::string path = wadoPath(target) + "/rendered?viewport=" + std::to_string(width) + "," + std::to_string(width);
  const Outcome outcome = client.getWhole({path, "image/png", "No rendering"}, body, stop, 16u << 20);
  QImage picture;
  if (outcome) picture.loadFromData(body);
  if (picture.isNull()) {
    // Not offered (or not for this image kind): decoded by us from now on.
    const int status = client.lastStatus();
    if (status == 400 || status == 404 || status == 406 || status == 415 || status == 501 || (outcome && picture.isNull())) {
      const std::lock_guard lock(answerMemoryMutex());
      withoutRendering().insert(config.baseUrl);
    }
    return std::nullopt;
  }
  if (picture.width() != width) picture = picture.scaledToWidth(width, Qt::SmoothTransformation);
  return platform::Image(picture);
}

}  // namespace pacs
