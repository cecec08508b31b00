/*
 * readLocalSeries scans one folder with DiskScan and accepts exactly one series.
 * copyIntoSeriesFolder stages that series and turns the outcome into a message.
 */
#include "import/LocalSeries.h"

#include <filesystem>

#include "import/DiskImport.h"
#include "import/DiskScan.h"

namespace import {

std::variant<LocalSeries, std::string> readLocalSeries(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return "\"" + folder + "\" is not a folder";
  const ScanResult scan = DiskScan().scan({folder});
  // A BadData outcome does not end the read, so a folder with some damaged files can still give
  // its series.
  if (!scan.outcome && scan.outcome.kind != platform::OutcomeKind::BadData) return scan.outcome.message;
  if (scan.series.empty()) return "no DICOM image in \"" + folder + "\"";
  if (scan.series.size() > 1)
    return "\"" + folder + "\" holds images of " + std::to_string(scan.series.size()) + " series; import one at a time";
  return makeLocalSeries(scan.series.front());
}

// An empty string means success.
std::string copyIntoSeriesFolder(const LocalSeries& local) {
  const platform::Outcome staged = stageSeries(local);
  return staged ? std::string() : staged.message;
}

}  // namespace import
