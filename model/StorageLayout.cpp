#include "model/StorageLayout.h"

#include "platform/Documents.h"
#include "platform/Log.h"

namespace model::layout {

std::string storePath() { return platform::documentsDirectory() + "/" + kStoreFileName; }

std::string seriesFolderPath(const std::string& uid) { return platform::documentsDirectory() + "/series/" + uid + "/"; }

std::string previewFolderPath(const std::string& uid) {
  return platform::documentsDirectory() + "/previews/" + uid + "/";
}

std::string dicomFileName(const std::string& modality, const std::string& sop) { return modality + "." + sop; }

std::string sliceFilePath(const std::string& folder, const char* prefix, int index) {
  return folder + platform::format("%s%05d.raw", prefix, index);
}

bool isValidUID(const std::string& uid) {
  if (uid.empty() || uid.size() > 64) return false;
  bool componentStart = true;
  for (char c : uid) {
    if (c == '.') {
      if (componentStart) return false;
      componentStart = true;
    } else if (c >= '0' && c <= '9') {
      componentStart = false;
    } else {
      return false;
    }
  }
  return !componentStart;
}

}  // namespace model::layout
