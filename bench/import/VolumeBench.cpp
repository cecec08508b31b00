// 4-D import benchmark, whole process against whole process: `tavrin-cli
// import` of a diffusion series (every volume planned, written with its
// reformats) and of a functional series of Siemens mosaics, against
// dcm2niix converting the same folder into uncompressed NIfTI. Best time of
// R runs, largest peak RSS, and the disk each leaves against the DICOM size.
//
//   volume_bench [--runs R] [--mosaic-volumes N]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/import/ChildProcess.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace fs = std::filesystem;

namespace {

// Adds up the sizes of the regular files anywhere under folder. The first error ends the walk and
// returns the total so far, so a missing folder gives 0.
std::uintmax_t folderBytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// One benchmarked series: the label printed in the first column and the recipe that generates its
// DICOM files.
struct Case {
  std::string name;
  tools::SyntheticSeriesRecipe recipe;
};

Case diffusion() {
  // The label's "60 x 21" is the 60 images of the recipe times the 21 passed to
  // makeFourDimensional below.
  Case c{"DWI 60 x 21 of 128^2", {}};
  auto& r = c.recipe;
  r.modality = "MR";
  r.sopClassUID = tools::kMRImageStorage;
  r.columns = r.rows = 128;
  r.images = 60;
  r.spacingX = r.spacingY = 1.8;
  r.spacingZ = 2.5;
  r.fileNamePattern = "IM%05d.dcm";
  // The pixel pattern shifts with the image index, so no two slices are alike. The values are
  // masked to 10 bits (0..1023); for example, pixel 1 of image 2 gives 7 + 26 = 33.
  r.slice = [](int image, std::uint16_t* out) {
    for (int i = 0; i < 128 * 128; ++i) out[i] = std::uint16_t((i * 7 + image * 13) & 1023);
  };
  tools::makeFourDimensional(r, 21, tools::VolumeKey::Diffusion);
  return c;
}

Case mosaics(int volumes) {
  // The volume count comes from --mosaic-volumes and appears in the label.
  Case c{"fMRI 48 x " + std::to_string(volumes) + " of 82^2 (mosaics)", {}};
  auto& r = c.recipe;
  r.modality = "MR";
  r.sopClassUID = tools::kMRImageStorage;
  r.columns = r.rows = 82;
  r.images = 48;
  r.spacingX = r.spacingY = 2.5;
  r.spacingZ = 3;
  r.fileNamePattern = "IM%05d.dcm";
  // The values are masked to 11 bits (0..2047).
  r.slice = [](int image, std::uint16_t* out) {
    for (int i = 0; i < 82 * 82; ++i) out[i] = std::uint16_t((i * 5 + image * 3) & 2047);
  };
  tools::makeFourDimensional(r, volumes, tools::VolumeKey::Acquisition);
  // This is set after makeFourDimensional, so that call sees the recipe without mosaics.
  r.mosaicImages = 48;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read as flag and value pairs. A trailing flag without a value and any unknown
  // flag are ignored, and atoi turns a non-number into 0.
  int runs = 3, mosaicVolumes = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mosaic-volumes") == 0) mosaicVolumes = std::atoi(argv[i + 1]);
  }
  // The process id in the folder name keeps two benchmarks running at once from sharing files.
  const fs::path root = fs::temp_directory_path() / ("tavrin-volume-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::printf("4-D import, whole process, best time of %d runs, largest peak RSS, disk against the DICOM files\n", runs);
  std::printf("%-34s %9s %9s %9s  %9s %9s %9s  %9s\n", "series", "ours s", "ours MiB", "ours disk", "dcm2niix", "d2n MiB",
              "d2n disk", "DICOM MiB");
  for (Case c : {diffusion(), mosaics(mosaicVolumes)}) {
    const fs::path source = root / "source";
    // The source folder is emptied before each case so the files of the first case do not mix with
    // those of the second.
    fs::remove_all(source);
    tools::writeSyntheticSeries(c.recipe, source.string());
    ::sync();
    // The DICOM size is the denominator of both disk ratios and the last column, in MiB.
    const double dicom = double(folderBytes(source));
    // The best times start at 1e9 so that the first run always replaces them.
    double oursBest = 1e9, theirsBest = 1e9, oursDisk = 0, theirsDisk = 0;
    long oursPeak = 0, theirsPeak = 0;
    for (int r = 0; r < runs; ++r) {
      // A fresh, empty home for each run, so each import starts with no documents and no settings.
      const fs::path home = root / "home";
      fs::remove_all(home);
      fs::create_directories(home);
      const bench::ChildRun run = bench::runChild({TAVRIN_CLI, "--documents", (home / "docs").string(), "--settings",
                                                   (home / "settings.ini").string(), "import", source.string()});
      // Any failure of either tool ends the whole benchmark with status 1.
      if (run.status != 0) {
        std::fprintf(stderr, "tavrin-cli import failed (status %d)\n", run.status);
        return 1;
      }
      oursBest = std::min(oursBest, run.seconds);
      oursPeak = std::max(oursPeak, run.peakKiB);
      // Only the series folder is measured, and it is overwritten each run, so the figure printed
      // is that of the last run.
      oursDisk = double(folderBytes(home / "docs" / "series"));
      const fs::path out = root / "nifti";
      fs::remove_all(out);
      fs::create_directories(out);
      const bench::ChildRun them =
          bench::runChild({"dcm2niix", "-z", "n", "-b", "n", "-f", "vol", "-o", out.string(), source.string()});
      if (them.status != 0) {
        std::fprintf(stderr, "dcm2niix failed (status %d)\n", them.status);
        return 1;
      }
      theirsBest = std::min(theirsBest, them.seconds);
      theirsPeak = std::max(theirsPeak, them.peakKiB);
      theirsDisk = double(folderBytes(out));
    }
    // Peak RSS is in KiB, so dividing by 1024 gives MiB. The disk ratios are output bytes over
    // DICOM bytes; for example, 25 MiB written for 10 MiB of DICOM prints 2.50x.
    std::printf("%-34s %9.3f %9.1f %8.2fx  %9.3f %9.1f %8.2fx  %9.1f\n", c.name.c_str(), oursBest, oursPeak / 1024.0,
                oursDisk / dicom, theirsBest, theirsPeak / 1024.0, theirsDisk / dicom, dicom / (1 << 20));
  }
  fs::remove_all(root);
  return 0;
}
