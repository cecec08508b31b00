// Scan benchmark: finding and grouping the series of a folder of 2,000
// files (ten series of 200 images of 512 x 512) by their headers, against
// dcm2niix reading the same folder with "-b o" (sidecars only, no images).
// Each tool runs as a child process of its own, whole process against whole
// process, on the same files in the same run.
//
//   scan_bench [--series N] [--images N] [--runs R]

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/import/ChildProcess.h"
#include "import/DiskScan.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace fs = std::filesystem;

namespace {

// Child: scan the folder and say what was found.
int childScan(const std::string& folder) {
  OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
  const import::ScanResult result = import::DiskScan().scan({folder});
  int images = 0;
  for (const auto& s : result.series) images += s.imageCount();
  std::printf("%zu series, %d images, %d files skipped\n", result.series.size(), images, result.skipped.total());
  return result.outcome ? 0 : 1;
}

void writeFolder(const std::string& folder, int seriesCount, int images) {
  for (int s = 0; s < seriesCount; ++s) {
    tools::SyntheticSeriesRecipe recipe;
    recipe.patientName = "Bench^Patient" + std::to_string(s / 3);
    recipe.modality = s % 2 ? "MR" : "CT";
    recipe.sopClassUID = s % 2 ? tools::kMRImageStorage : tools::kCTImageStorage;
    recipe.seriesInstanceUID = tools::makeUID("scan-bench/" + std::to_string(s));
    recipe.seriesDescription = "Series " + std::to_string(s);
    recipe.columns = recipe.rows = 512;
    recipe.images = images;
    recipe.slice = [](int image, std::uint16_t* out) {
      for (int i = 0; i < 512 * 512; ++i) out[i] = std::uint16_t((i + image * 7) & 1023);
    };
    recipe.fileNamePattern = "IM%05d";
    tools::writeSyntheticSeries(recipe, folder + "/S" + std::to_string(s));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-scan") == 0) return childScan(argv[2]);
  int seriesCount = 10, images = 200, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--series") == 0) seriesCount = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--images") == 0) images = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path root = fs::temp_directory_path() / ("tavrin-scan-bench-" + std::to_string(getpid()));
  const std::string folder = (root / "stick").string();
  const std::string out = (root / "sidecars").string();
  writeFolder(folder, seriesCount, images);

  // Once each before measuring, so that both find the files in the page
  // cache; then alternate.
  double ours = 1e9, theirs = 1e9;
  for (int r = 0; r <= runs; ++r) {
    const bench::ChildRun scan = bench::runChild({self, "--child-scan", folder}, r > 0);
    fs::remove_all(out);
    fs::create_directories(out);
    const bench::ChildRun peer = bench::runChild({"dcm2niix", "-b", "o", "-o", out, folder}, true);
    if (scan.status != 0 || peer.status != 0) {
      std::fprintf(stderr, "a run failed: ours %d, dcm2niix %d\n", scan.status, peer.status);
      fs::remove_all(root);
      return 1;
    }
    if (r == 0) continue;
    ours = std::min(ours, scan.seconds);
    theirs = std::min(theirs, peer.seconds);
  }
  std::size_t sidecars = 0;
  for (const auto& e : fs::directory_iterator(out)) sidecars += e.path().extension() == ".json";
  fs::remove_all(root);

  std::printf("scan and grouping of %d files (%d series of %d images of 512 x 512), best of %d runs\n",
              seriesCount * images, seriesCount, images, runs);
  std::printf("  ours           %7.3f s\n", ours);
  std::printf("  dcm2niix -b o  %7.3f s   (%zu sidecars)\n", theirs, sidecars);
  std::printf("  time ratio ours/dcm2niix %.2f (goal <= 1.0)\n", ours / theirs);
  return 0;
}
