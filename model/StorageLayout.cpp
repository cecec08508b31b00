/*
 * Builds the store path, the series and preview folders, and file names under the documents
 * directory. Each UID goes through uidFileName, which keeps a UID that isValidUID accepts and
 * hashes any other text into a name that isHashedUIDName recognises.
 */
#include "model/StorageLayout.h"

#include "platform/Documents.h"
#include "platform/Log.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace model::layout {

std::string storePath() { return platform::documentsDirectory() + "/" + kStoreFileName; }

std::string seriesFolderPath(const std::string& uid) {
  return platform::documentsDirectory() + "/series/" + uidFileName(uid) + "/";
}

std::string previewFolderPath(const std::string& uid) {
  return platform::documentsDirectory() + "/previews/" + uidFileName(uid) + "/";
}

std::string dicomFileName(const std::string& modality, const std::string& sop) { return modality + "." + uidFileName(sop); }

std::string uidFileName(const std::string& uid) {
  if (isValidUID(uid)) return uid;
  // 128 bits of SHA-256: stable across runs and builds, and no text can be
  // made to meet another's name.
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray(uid.data(), static_cast<qsizetype>(uid.size())), QCryptographicHash::Sha256);
  // The first 16 digest bytes become 32 lowercase hex digits after "x", 33 characters in all,
  // which is the shape isHashedUIDName checks. A valid UID holds only digits and dots, so it can
  // never start with "x".
  return "x" + digest.left(16).toHex().toStdString();
}

bool isHashedUIDName(const std::string& name) {
  if (name.size() != 33 || name[0] != 'x') return false;
  for (std::size_t i = 1; i < name.size(); ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

// The index is zero-padded to five digits: prefix "s_" and index 42 give "s_00042.raw".
std::string sliceFilePath(const std::string& folder, const char* prefix, int index) {
  return folder + platform::format("%s%05d.raw", prefix, index);
}

bool isValidUID(const std::string& uid) {
  if (uid.empty() || uid.size() > 64) return false;
  // componentStart is true before a component's first digit, which rejects a leading, doubled or
  // trailing dot: "1.2.840" passes, while ".1", "1..2" and "1." fail.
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
