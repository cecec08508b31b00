#pragma once
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace model {
class Series;
}

namespace import {

// The DICOM files of one series in a local folder, as records made the way
// a PACS search makes them (outside the store).
struct LocalSeries {
  std::shared_ptr<model::Series> series;
  // Source file of each image, in the order of the series' `index`.
  std::vector<std::string> files;
  // Per file: whether the import can do without its copy, because the
  // scan's header already says the stack leaves it out (then the import
  // takes that header instead). Empty: every file is copied.
  std::vector<bool> leftOutByScan;
};

// The one series below folder, read by the disk scan. Fails (with a message
// for a person) when the folder holds no image or images of more than one
// series; files with UIDs that cannot name a file are left out.
std::variant<LocalSeries, std::string> readLocalSeries(const std::string& folder);

// Stages the files in the series folder as a disk import does (a copy under
// "<modality>.<SOP UID>", downloadProgress = image count), so the import
// needs no retrieval. Returns an error message, or an empty string.
std::string copyIntoSeriesFolder(const LocalSeries& local);

}  // namespace import
