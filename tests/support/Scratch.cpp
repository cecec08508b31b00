/*
 * Creates uniquely named temporary folders that vanish with their owner, installs a scratch
 * documents folder and settings file as the process-wide ones, and lists the regular files in a
 * folder.
 */
#include "tests/support/Scratch.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/Documents.h"
#include "platform/UserDefaults.h"

namespace testsupport {

ScratchDir::ScratchDir(const std::string& tag) {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / (tag + "-" + std::to_string(rd()));
    // create_directory returns false when the name already exists, so a clash draws a new random
    // suffix instead of sharing another folder.
    if (std::filesystem::create_directory(p)) {
      path_ = p.string();
      break;
    }
  }
}

ScratchDir::~ScratchDir() {
  // Setting TAVRIN_KEEP_SCRATCH leaves the folder for inspection; the error_code overload keeps
  // the destructor from throwing.
  if (std::getenv("TAVRIN_KEEP_SCRATCH")) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScratchEnvironment::ScratchEnvironment()
    : dir_("tavrin-env"), documents_(dir_.path() + "/Documents"), settingsFile_(dir_.path() + "/settings.ini") {
  platform::setDocumentsDirectory(documents_);
  platform::UserDefaults::setStandardFile(settingsFile_);
  platform::UserDefaults::standard().setString("DicomServerIPAddress", "127.0.0.1");
  platform::UserDefaults::standard().synchronize();
}

std::string sourceDir() { return TAVRIN_SOURCE_DIR; }
std::string binaryDir() { return TAVRIN_BINARY_DIR; }

std::vector<std::string> fileNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a missing or unreadable folder yields an empty list instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
