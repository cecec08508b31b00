#pragma once
#include <string>
#include <vector>

namespace testsupport {

// A fresh temporary folder, removed when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "tavrin");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A scratch documents directory and settings file, installed as the
// process-wide ones, with the PACS address on loopback so no test can ever
// reach the default (private-network) address.
class ScratchEnvironment {
 public:
  ScratchEnvironment();
  const std::string& documents() const { return documents_; }
  const std::string& settingsFile() const { return settingsFile_; }

 private:
  ScratchDir dir_;
  std::string documents_;
  std::string settingsFile_;
};

// The names of the regular files in a folder, sorted.
std::vector<std::string> fileNames(const std::string& folder);

// Path of the build tree and of the source tree.
std::string sourceDir();
std::string binaryDir();

}  // namespace testsupport
