// Import benchmark, whole process against whole process: `tavrin-cli import`
// of a 512 x 512 series (header pass, plan, decoding and the three stacks in
// one pass, clean-up, library save) against dcm2niix converting the same
// files into one uncompressed NIfTI volume; and of many small files, as a
// diffusion acquisition leaves them (the same 63 positions in each of 75
// volumes of 128 x 104: 4,725 files, every volume kept as a stack of its
// own), where reading the headers is much of the work. Each run is a child
// process of its own, so wall time, CPU time (user + system) and peak
// resident memory are the process's own; on a busy machine the CPU times
// compare better than the wall times.
//
//   import_bench [--images 200,800] [--small 4725] [--runs R]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/import/ChildProcess.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  double best = 1e9;
  double bestCpu = 1e9;
  long peakKiB = 0;
  void add(const bench::ChildRun& run) {
    best = std::min(best, run.seconds);
    bestCpu = std::min(bestCpu, run.cpuSeconds);
    peakKiB = std::max(peakKiB, run.peakKiB);
  }
};

void generate(int count, const std::string& source) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = recipe.rows = 512;
  recipe.images = count;
  recipe.spacingX = recipe.spacingY = 0.5;
  recipe.spacingZ = 1.0;
  recipe.fileNamePattern = "IM%05d.dcm";
  recipe.slice = [](int image, std::uint16_t* out) {
    for (int r = 0; r < 512; ++r)
      for (int c = 0; c < 512; ++c) {
        const int dx = c - 256, dy = r - 256;
        out[r * 512 + c] = std::uint16_t(dx * dx + dy * dy < 200 * 200 ? 1024 + ((r * 3 + c + image * 5) & 511) : 24);
      }
  };
  tools::writeSyntheticSeries(recipe, source);
}

// Volumes of positions slices each, one file per slice, in acquisition order.
void generateSmallFiles(int count, const std::string& source) {
  constexpr int kPositions = 63;
  tools::SyntheticSeriesRecipe recipe;
  recipe.modality = "MR";
  recipe.sopClassUID = tools::kMRImageStorage;
  recipe.columns = 128;
  recipe.rows = 104;
  recipe.images = count;
  recipe.spacingX = recipe.spacingY = 2.0;
  recipe.rescaleIntercept = 0;
  recipe.shuffleFileOrder = false;
  for (int i = 0; i < count; ++i) recipe.zPositions.push_back(2.0 * (i % kPositions));
  recipe.fileNamePattern = "IM%05d.dcm";
  recipe.slice = [](int image, std::uint16_t* out) {
    for (int r = 0; r < 104; ++r)
      for (int c = 0; c < 128; ++c) out[r * 128 + c] = std::uint16_t((r * 5 + c * 3 + image) & 2047);
  };
  tools::writeSyntheticSeries(recipe, source);
}

std::vector<int> counts(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::atoi(part.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string images = "200,800";
  std::string small = "4725";
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--images") == 0) images = argv[i + 1];
    if (std::strcmp(argv[i], "--small") == 0) small = argv[i + 1];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  const fs::path root = fs::temp_directory_path() / ("tavrin-import-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  struct Case {
    std::string name;
    int count;
    void (*generate)(int, const std::string&);
  };
  std::vector<Case> cases;
  for (const int count : counts(images)) cases.push_back({"512x512", count, generate});
  for (const int count : counts(small)) cases.push_back({"small", count, generateSmallFiles});
  std::printf("import of N files (512x512: one series of 512 x 512; small: 128 x 104, 63 positions a volume),\n"
              "whole process, best wall and best CPU (user + system) time of %d runs, largest peak RSS\n", runs);
  std::printf("%8s %6s  %8s %8s %8s  %8s %8s %8s  %6s %6s\n", "case", "N", "ours s", "CPU s", "MiB", "dcm2n s",
              "CPU s", "MiB", "ratio", "CPU");
  bool ok = true;
  for (const Case& k : cases) {
    const int count = k.count;
    if (count <= 0) continue;
    const std::string source = (root / ("source-" + k.name + std::to_string(count))).string();
    k.generate(count, source);
    // The generator's files go to disk before timing starts: their write-back
    // would otherwise fall into whichever run comes first.
    ::sync();
    Result ours, theirs;
    for (int r = 0; r < runs; ++r) {
      const fs::path home = root / "home";
      fs::remove_all(home);
      fs::create_directories(home);
      const bench::ChildRun run = bench::runChild({TAVRIN_CLI, "--documents", (home / "docs").string(), "--settings",
                                (home / "settings.ini").string(), "import", source});
      if (run.status != 0) {
        std::fprintf(stderr, "tavrin-cli import failed (status %d)\n", run.status);
        return 1;
      }
      ours.add(run);
      const fs::path out = root / "nifti";
      fs::remove_all(out);
      fs::create_directories(out);
      const bench::ChildRun them = bench::runChild({"dcm2niix", "-z", "n", "-b", "n", "-f", "vol", "-o", out.string(), source});
      if (them.status != 0) {
        std::fprintf(stderr, "dcm2niix failed (status %d)\n", them.status);
        return 1;
      }
      theirs.add(them);
    }
    fs::remove_all(source);
    const double ratio = ours.best / theirs.best;
    std::printf("%8s %6d  %8.3f %8.3f %8.1f  %8.3f %8.3f %8.1f  %6.2f %6.2f\n", k.name.c_str(), count, ours.best,
                ours.bestCpu, ours.peakKiB / 1024.0, theirs.best, theirs.bestCpu, theirs.peakKiB / 1024.0, ratio,
                ours.bestCpu / theirs.bestCpu);
    ok = ok && ratio <= 1.0 && ours.peakKiB <= 48 * 1024;
  }
  fs::remove_all(root);
  std::printf("goal: time ratio ours/dcm2niix <= 1.0 and our peak RSS <= 48 MiB: %s\n", ok ? "met" : "NOT met");
  return 0;
}
