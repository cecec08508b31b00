#pragma once
#include <string>

namespace model {

// Names of the library's files under the documents directory.
namespace layout {

constexpr const char* kStoreFileName = "Viewer.sqlite";

// documents + "/Viewer.sqlite"
std::string storePath();
// documents + "/series/<uid>/" (ends with a separator)
std::string seriesFolderPath(const std::string& seriesInstanceUID);
// documents + "/previews/<uid>/" (ends with a separator)
std::string previewFolderPath(const std::string& seriesInstanceUID);
// "<modality>.<sopInstanceUID>"
std::string dicomFileName(const std::string& modality, const std::string& sopInstanceUID);
// series folder + "a_%05d.raw" (prefix "a_", "s_" or "c_")
std::string sliceFilePath(const std::string& seriesFolder, const char* prefix, int index);

// Whether text is a DICOM UID (digits and dots, 1..64 characters, no empty
// component): the only UIDs that may become folder or file names.
bool isValidUID(const std::string& uid);

}  // namespace layout
}  // namespace model
