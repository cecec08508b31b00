#pragma once
#include <string>

namespace model {

// Names of the library's files under the documents directory.
namespace layout {

constexpr const char* kStoreFileName = "Viewer.sqlite";

// documents + "/Viewer.sqlite"
std::string storePath();
// documents + "/series/<uid>/" (ends with a separator); <uid> as uidFileName says
std::string seriesFolderPath(const std::string& seriesInstanceUID);
// documents + "/previews/<uid>/" (ends with a separator); <uid> as uidFileName says
std::string previewFolderPath(const std::string& seriesInstanceUID);
// "<modality>.<sopInstanceUID>", the SOP Instance UID as uidFileName says
std::string dicomFileName(const std::string& modality, const std::string& sopInstanceUID);
// The name a UID gives a folder or file: the UID itself when it is one
// (isValidUID); otherwise "x" and a hash of its bytes, so that no text a
// file or a PACS sends can name another place, and no two texts meet.
std::string uidFileName(const std::string& uid);
// series folder + "a_%05d.raw" (prefix "a_", "s_" or "c_")
std::string sliceFilePath(const std::string& seriesFolder, const char* prefix, int index);

// Whether name is one uidFileName gives a text that is no UID.
bool isHashedUIDName(const std::string& name);

// Whether text is a DICOM UID (digits and dots, 1..64 characters, no empty
// component): the only UIDs that may become folder or file names.
bool isValidUID(const std::string& uid);

}  // namespace layout
}  // namespace model
