#pragma once
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/Outcome.h"

namespace import {

// A folder of our own under the system's temporary directory, removed with
// everything in it when the object goes.
class TemporaryFolder {
 public:
  // Null when the folder cannot be made.
  static std::unique_ptr<TemporaryFolder> create(const std::string& tag);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes the temporary folders of ours under base whose process has ended
// (a kill leaves its unpacked archive behind); another process's folders,
// running or not ours, stay. The first TemporaryFolder of a process does
// this by itself, as does a disk scan. The number removed.
int removeStaleTemporaryFolders(const std::string& base);
// The same under the system's temporary directory, once per process.
void removeStaleTemporaryFoldersOnce();

// Whether libarchive reads the file as one of the archives people hand
// around with images: zip, tar (also compressed), 7-Zip, cpio or an ISO 9660
// image of a CD.
bool isArchive(const std::string& path);

struct ExtractResult {
  platform::Outcome outcome;
  int files = 0;    // regular files written
  int refused = 0;  // entries that would land outside the folder, links, devices
};

// Writes the regular files of the archive below folder. An entry whose path
// is absolute or climbs with "..", and every link or special file, is
// refused: nothing in an archive can write outside folder. Stops between
// blocks when stop is requested (the outcome is then Cancelled and the
// caller removes the folder). progress is told the number of files written.
ExtractResult extractArchive(const std::string& archive, const std::string& folder, std::stop_token stop = {},
                             const std::function<void(int files)>& progress = {});

// The relative path an archive entry may be written to, or "" when the name
// is absolute, climbs out with "..", or has no name at all. Both separators
// count, as zip files made on Windows use the backslash.
std::string safeEntryPath(const std::string& entryName);

}  // namespace import
