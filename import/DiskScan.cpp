#include "import/DiskScan.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "import/Archive.h"
#include "import/DicomDir.h"
#include "import/DicomValues.h"
#include "import/HeaderScan.h"
#include "import/ReadingOptions.h"
#include "import/SamePixels.h"
#include "import/TwoThreads.h"
#include "model/StorageLayout.h"
#include "platform/FileDescriptor.h"
#include "platform/Log.h"
#include "platform/Memory.h"

namespace import {

namespace fs = std::filesystem;

namespace {

constexpr int kProgressEvery = 32;

std::string text(DcmItem& item, const DcmTagKey& tag) {
  OFString value;
  item.findAndGetOFStringArray(tag, value);
  return value.c_str();
}

// Without the preamble and "DICM" of a media file, only a data set that
// starts with one of the first groups (command, meta, identifying) can be an
// old-style DICOM file; anything else is not parsed at all.
bool looksLikeDataset(const unsigned char* head, std::streamsize n) {
  if (n < 8 || head[1] != 0) return false;
  if (head[0] == 0x02 || head[0] == 0x08) return true;
  // The command group starts with its group length (UL, four bytes): a file
  // of zeros, which the toolkit would read as empty elements eight bytes at
  // a time, does not.
  const bool groupLength = head[0] == 0x00 && head[2] == 0 && head[3] == 0;
  const bool explicitUL = head[4] == 'U' && head[5] == 'L';
  const bool implicitFour = head[4] == 4 && head[5] == 0 && head[6] == 0 && head[7] == 0;
  return groupLength && (explicitUL || implicitFour);
}

bool isImageModality(const std::string& modality) { return modality == "CT" || modality == "MR"; }

void fillIdentity(DcmDataset& ds, ScannedFile& h) {
  h.seriesInstanceUID = text(ds, DCM_SeriesInstanceUID);
  h.studyInstanceUID = text(ds, DCM_StudyInstanceUID);
  h.sopInstanceUID = text(ds, DCM_SOPInstanceUID);
  h.modality = text(ds, DCM_Modality);
  h.description = text(ds, DCM_SeriesDescription);
  h.patientName = text(ds, DCM_PatientName);
  h.patientID = text(ds, DCM_PatientID);
  h.birthDate = text(ds, DCM_PatientBirthDate);
  h.date = text(ds, DCM_SeriesDate);
  h.time = text(ds, DCM_SeriesTime);
  if (h.date.empty()) {
    h.date = text(ds, DCM_StudyDate);
    h.time = text(ds, DCM_StudyTime);
  }
  h.instanceNumber = long(decimalValue(text(ds, DCM_InstanceNumber)));
  h.seriesNumber = long(decimalValue(text(ds, DCM_SeriesNumber)));
  if (const std::string loc = text(ds, DCM_SliceLocation); !loc.empty()) h.sliceLocation = decimalValue(loc);
  h.frames = std::max(1, int(decimalValue(text(ds, DCM_NumberOfFrames))));
}

}  // namespace

bool startsLikeDicom(const unsigned char* head, std::size_t n) {
  // After "DICM" comes the meta group (0002,xxxx), little endian.
  if (n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return n >= 134 && head[132] == 0x02 && head[133] == 0x00;
  return looksLikeDataset(head, std::streamsize(n));
}

int FoundSeries::imageCount() const {
  int n = 0;
  for (const auto& f : files) n += f.frames;
  return n;
}

std::string describeSkipped(const SkippedFiles& skipped) {
  std::string text;
  bool first = true;
  auto part = [&](int count, const char* what) {
    if (count == 0) return;
    text += first ? "Left out: " : ", ";
    text += std::to_string(count) + (first ? (count == 1 ? " file " : " files ") : " ") + what;
    first = false;
  };
  part(skipped.notDicom, "not DICOM");
  part(skipped.otherKind, "not CT or MR images");
  part(skipped.unreadable, "unreadable");
  part(skipped.unusableUID, "with unusable UIDs");
  part(skipped.refusedEntries, "pointing outside their folder");
  return text;
}

namespace {

// Reads the identifying values of a file that looks like DICOM into h.
// Values longer than kHeaderValueLimit (the pixel data above all) are
// skipped over, not read.
void readDataset(const std::string& path, ScannedFile& h, FileKind broken) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueLimit, ERM_autoDetect).bad()) {
    h.kind = broken;
    return;
  }
  DcmDataset& ds = *file.getDataset();
  std::string sopClass = text(ds, DCM_SOPClassUID);
  if (sopClass.empty()) sopClass = text(*file.getMetaInfo(), DCM_MediaStorageSOPClassUID);
  if (sopClass == UID_MediaStorageDirectoryStorage) {
    h.kind = FileKind::Directory;
    return;
  }
  // Names and descriptions in the library are UTF-8; a file in another
  // character set keeps its own bytes where the toolkit cannot convert them.
  if (const std::string charset = text(ds, DCM_SpecificCharacterSet);
      !charset.empty() && charset != "ISO_IR 192" && charset != "ISO_IR 6")
    ds.convertToUTF8();
  fillIdentity(ds, h);
  if (sopClass.empty() && h.seriesInstanceUID.empty()) {
    h.kind = broken;
    return;
  }
  Uint16 rows = 0, columns = 0;
  ds.findAndGetUint16(DCM_Rows, rows);
  ds.findAndGetUint16(DCM_Columns, columns);
  const bool image = rows > 0 && columns > 0 && ds.tagExists(DCM_PixelData);
  h.kind = isImageModality(h.modality) && image ? FileKind::Image : FileKind::OtherKind;
  if (h.kind == FileKind::Image) h.header = std::make_shared<const FileHeader>(scanLoadedFile(file, 0));
}

}  // namespace

ScannedFile readFileHeader(const std::string& path) {
  configureReading();
  ScannedFile h;
  unsigned char head[kDicomStartBytes] = {};
  std::streamsize n = 0;
  {
    // One small read, without a stream's buffer: most of a scan is opening files.
    const platform::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
      h.kind = FileKind::Unreadable;
      return h;
    }
    const ssize_t got = ::pread(in.get(), head, sizeof head, 0);
    n = got > 0 ? std::streamsize(got) : 0;
  }
  const bool hasPreamble = n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0;
  if (!startsLikeDicom(head, std::size_t(n))) return h;  // not DICOM
  const FileKind broken = hasPreamble ? FileKind::Unreadable : FileKind::NotDicom;

  // DCMTK's parser can throw on damaged input (a standard exception out of
  // its string handling): such a file is unreadable, not the end of a scan.
  try {
    readDataset(path, h, broken);
  } catch (const std::exception&) {
    h = ScannedFile{};
    h.kind = broken;
  }
  return h;
}

// The files to read, each once, in the order they were found.
struct DiskScan::Candidates {
  std::vector<std::string> files;
  std::set<std::string> seen;
  void add(const fs::path& path) {
    std::string key = fs::absolute(path).lexically_normal().string();
    if (seen.insert(key).second) files.push_back(std::move(key));
  }
};

DiskScan::DiskScan(std::stop_token stop, Progress progress) : stop_(std::move(stop)), progress_(std::move(progress)) {}

ScanResult DiskScan::scan(const std::vector<std::string>& paths) {
  removeStaleTemporaryFoldersOnce();
  ScanResult result;
  Candidates candidates;
  for (const auto& path : paths) {
    if (stopped() || !result.outcome) break;
    addPath(path, candidates, result);
  }
  if (result.outcome && !stopped()) readHeaders(candidates, result);
  // What the header pass read but did not keep (the files' data sets, their
  // other values) is freed by now, on the two threads that read it.
  platform::returnFreedMemory();
  if (stopped()) {
    // Nothing half-done stays: no series, and the extraction folders go
    // with the result.
    ScanResult cancelled;
    cancelled.outcome = platform::Outcome::failure(platform::OutcomeKind::Cancelled, "The scan was cancelled");
    return cancelled;
  }
  if (result.outcome && result.series.empty() && result.skipped.total() == 0)
    result.outcome = platform::Outcome::failure(platform::OutcomeKind::BadData, "No files found");
  return result;
}

void DiskScan::addPath(const std::string& path, Candidates& out, ScanResult& result) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    result.outcome = platform::Outcome::failure(platform::OutcomeKind::Disk, "\"" + path + "\" was not found");
  } else if (fs::is_directory(status)) {
    addFolder(path, out, result);
  } else if (isDicomDirName(path)) {
    if (!addDicomDir(path, out, result)) walkFolder(fs::path(path).parent_path().string(), out);
  } else if (readFileHeader(path).kind == FileKind::NotDicom && isArchive(path)) {
    addArchive(path, out, result);
  } else {
    out.add(path);
  }
}

void DiskScan::addFolder(const std::string& folder, Candidates& out, ScanResult& result) {
  // A medium's own index, where there is one, lists its files without a walk
  // over slow media and names what each file is.
  for (const char* name : {"DICOMDIR", "dicomdir"}) {
    std::error_code ec;
    const fs::path index = fs::path(folder) / name;
    if (fs::is_regular_file(index, ec)) {
      if (addDicomDir(index.string(), out, result)) return;
      break;
    }
  }
  walkFolder(folder, out);
}

void DiskScan::walkFolder(const std::string& folder, Candidates& out) {
  std::error_code ec;
  int listed = 0;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (stopped()) return;
    std::error_code fileError;
    if (!it->is_regular_file(fileError)) continue;
    // An index describes files the walk finds anyway.
    if (isDicomDirName(it->path().string())) continue;
    out.add(it->path());
    if (++listed % 256 == 0 && progress_) progress_(0, 0);
  }
  if (ec) platform::logf("scan of %s stopped early: %s", folder.c_str(), ec.message().c_str());
}

bool DiskScan::addDicomDir(const std::string& path, Candidates& out, ScanResult& result) {
  const DicomDirListing listing = readDicomDir(path);
  const bool listed = listing.outcome && (!listing.imageFiles.empty() || listing.otherFiles + listing.refused > 0);
  if (!listed) {
    // A damaged or empty index: the caller walks the folder instead.
    platform::logf("DICOMDIR %s lists nothing usable%s%s; reading its folder instead", path.c_str(),
                   listing.outcome ? "" : ": ", listing.outcome.message.c_str());
    return false;
  }
  for (const auto& file : listing.imageFiles) out.add(file);
  result.skipped.otherKind += listing.otherFiles;
  result.skipped.refusedEntries += listing.refused;
  return true;
}

void DiskScan::addArchive(const std::string& path, Candidates& out, ScanResult& result) {
  std::shared_ptr<const TemporaryFolder> folder = TemporaryFolder::create("archive");
  if (!folder) {
    result.outcome = platform::Outcome::failure(platform::OutcomeKind::Disk, "Could not make a temporary folder");
    return;
  }
  const ExtractResult extracted = extractArchive(path, folder->path(), stop_, [this](int) {
    if (progress_) progress_(0, 0);
  });
  result.skipped.refusedEntries += extracted.refused;
  if (!extracted.outcome) {
    result.outcome = extracted.outcome;
    return;
  }
  result.extracted.push_back(folder);
  addFolder(folder->path(), out, result);
}

std::vector<ScannedFile> DiskScan::readAllHeaders(const std::vector<std::string>& files) {
  std::vector<ScannedFile> headers(files.size());
  const int total = static_cast<int>(files.size());
  std::atomic<int> done{0};
  int reported = kProgressEvery;  // 0 was told before the reading began
  const auto tell = [&](std::size_t) {
    for (; progress_ && reported <= done.load() && reported < total; reported += kProgressEvery) progress_(reported, total);
  };
  forEachOnTwoThreads(files.size(), stop_, [&](std::size_t i) {
    headers[i] = readFileHeader(files[i]);
    done.fetch_add(1);
  }, tell);
  return headers;
}

void DiskScan::readHeaders(const Candidates& candidates, ScanResult& result) {
  std::map<std::string, FoundSeries> bySeries;
  std::map<std::string, std::map<std::string, std::string>> firstFileBySop;  // by series
  const int total = static_cast<int>(candidates.files.size());
  if (progress_) progress_(0, total);
  // In the order of their paths, whatever order the walk found them in: of
  // files that repeat an image's UID, the same one is kept every time.
  std::vector<std::string> files = candidates.files;
  std::sort(files.begin(), files.end());
  std::vector<ScannedFile> headers = readAllHeaders(files);
  if (stopped()) return;
  for (int i = 0; i < total; ++i) {
    const std::string& path = files[std::size_t(i)];
    ScannedFile& h = headers[std::size_t(i)];
    result.filesRead += 1;
    switch (h.kind) {
      case FileKind::NotDicom: result.skipped.notDicom += 1; continue;
      case FileKind::OtherKind: result.skipped.otherKind += 1; continue;
      case FileKind::Unreadable: result.skipped.unreadable += 1; continue;
      case FileKind::Directory: continue;
      case FileKind::Image: break;
    }
    // Without both UIDs a file belongs to no series, or cannot be told from
    // another image (other texts than UIDs are named by a hash of them).
    if (h.seriesInstanceUID.empty() || h.sopInstanceUID.empty()) {
      result.skipped.unusableUID += 1;
      continue;
    }
    FoundSeries& s = bySeries[h.seriesInstanceUID];
    // One file an image: the first found is kept.
    auto& firstFiles = firstFileBySop[h.seriesInstanceUID];
    if (const auto first = firstFiles.find(h.sopInstanceUID); first != firstFiles.end()) {
      if (!haveSamePixels(first->second, path)) s.repeatedUIDs += 1;
      continue;
    }
    firstFiles.emplace(h.sopInstanceUID, path);
    if (s.files.empty()) {
      s.seriesInstanceUID = h.seriesInstanceUID;
      s.studyInstanceUID = h.studyInstanceUID;
      s.modality = h.modality;
      s.description = h.description;
      s.patientName = h.patientName;
      s.patientID = h.patientID;
      s.birthDate = h.birthDate;
      s.date = h.date;
      s.time = h.time;
      s.seriesNumber = h.seriesNumber;
    }
    s.files.push_back(FoundFile{path, h.sopInstanceUID, h.instanceNumber, h.sliceLocation, h.frames, h.header});
  }
  if (progress_) progress_(total, total);
  for (auto& [uid, s] : bySeries) {
    std::stable_sort(s.files.begin(), s.files.end(), [](const FoundFile& a, const FoundFile& b) {
      return std::tie(a.instanceNumber, a.path) < std::tie(b.instanceNumber, b.path);
    });
    result.series.push_back(std::move(s));
  }
  std::stable_sort(result.series.begin(), result.series.end(), [](const FoundSeries& a, const FoundSeries& b) {
    return std::tie(a.patientName, a.date, a.seriesNumber, a.description, a.seriesInstanceUID) <
           std::tie(b.patientName, b.date, b.seriesNumber, b.description, b.seriesInstanceUID);
  });
}

}  // namespace import
