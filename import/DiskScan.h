#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "platform/Outcome.h"

namespace import {

class TemporaryFolder;
struct FileHeader;

// One DICOM file of a series found on disk, with what orders it.
struct FoundFile {
  std::string path;
  std::string sopInstanceUID;
  long instanceNumber = 0;
  std::optional<double> sliceLocation;
  int frames = 1;  // Number of Frames of a multi-frame object
  // What the import's header pass makes of it, read with the rest: the
  // import of a file copied from here need not read it again.
  std::shared_ptr<const FileHeader> header;
};

// One CT or MR image series found on disk: what the chooser shows and what
// the import needs.
struct FoundSeries {
  std::string seriesInstanceUID;
  std::string studyInstanceUID;
  std::string modality;
  std::string description;
  std::string patientName;
  std::string patientID;
  std::string birthDate;  // "yyyyMMdd" as in the header
  std::string date;       // Series Date, else Study Date, "yyyyMMdd"
  std::string time;       // the time of that date, "HHMMSS.frac" (may be empty)
  long seriesNumber = 0;
  // In Instance Number order (then by path); one SOP Instance once.
  std::vector<FoundFile> files;
  // Images as the library counts them: every frame of a multi-frame object.
  int imageCount() const;
};

// Files left out of a scan, by reason.
struct SkippedFiles {
  int notDicom = 0;
  int otherKind = 0;     // DICOM, but not a CT or MR image (reports, other modalities)
  int unreadable = 0;    // DICOM that could not be read, or a file that could not be opened
  int unusableUID = 0;   // a UID that cannot name a folder or a file
  int refusedEntries = 0;  // archive entries or DICOMDIR records outside their folder, links
  int total() const { return notDicom + otherKind + unreadable + unusableUID + refusedEntries; }
};

// The files left out, for people: "Left out: 1 file not DICOM, 2
// unreadable"; empty when none were.
std::string describeSkipped(const SkippedFiles& skipped);

struct ScanResult {
  platform::Outcome outcome;
  std::vector<FoundSeries> series;  // by patient, date, series number, description
  SkippedFiles skipped;
  int filesRead = 0;  // headers read
  // An archive's extraction folders, kept until the found files are copied.
  std::vector<std::shared_ptr<const TemporaryFolder>> extracted;
};

// What one file turned out to be. (Not the import's FileHeader: one name
// for two types in one namespace would let the linker take one type's
// inline members for the other's.)
enum class FileKind { Image, NotDicom, OtherKind, Unreadable, Directory };
struct ScannedFile {
  FileKind kind = FileKind::NotDicom;
  std::string seriesInstanceUID, studyInstanceUID, sopInstanceUID, modality, description, patientName, patientID,
      birthDate, date, time;
  long instanceNumber = 0;
  long seriesNumber = 0;
  std::optional<double> sliceLocation;
  int frames = 1;
  std::shared_ptr<const FileHeader> header;  // images only
};
// Reads the header of one file only: the pixel data is skipped, not read.
ScannedFile readFileHeader(const std::string& path);

// Bytes a file must start with to be read as DICOM at all: the preamble,
// "DICM" and the meta group of a media file, or an old-style data set
// starting with one of the first groups. Anything else (text, zeros) is
// never parsed.
inline constexpr std::size_t kDicomStartBytes = 136;
bool startsLikeDicom(const unsigned char* head, std::size_t n);

// Finds the CT and MR image series in folders (recursively), DICOMDIR
// files (through their records), archives (extracted into a temporary
// folder) and single files, reading headers only, and groups them by Series
// Instance UID.
class DiskScan {
 public:
  // Told now and then on the scanning thread: files whose headers are read
  // so far, and of how many (0 while the files are still being listed or
  // extracted).
  using Progress = std::function<void(int done, int total)>;

  explicit DiskScan(std::stop_token stop = {}, Progress progress = {});
  // A stop request ends the scan early with the outcome Cancelled, no
  // series, and nothing left on disk.
  ScanResult scan(const std::vector<std::string>& paths);

 private:
  struct Candidates;
  void addPath(const std::string& path, Candidates& out, ScanResult& result);
  void addFolder(const std::string& folder, Candidates& out, ScanResult& result);
  void walkFolder(const std::string& folder, Candidates& out);
  // False when the DICOMDIR lists nothing usable.
  bool addDicomDir(const std::string& path, Candidates& out, ScanResult& result);
  void addArchive(const std::string& path, Candidates& out, ScanResult& result);
  void readHeaders(const Candidates& candidates, ScanResult& result);
  // Every file's header, read on two threads; progress is told meanwhile.
  std::vector<ScannedFile> readAllHeaders(const std::vector<std::string>& files);
  bool stopped() const { return stop_.stop_requested(); }

  std::stop_token stop_;
  Progress progress_;
};

}  // namespace import
