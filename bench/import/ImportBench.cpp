// Import benchmark: our import of a 512 x 512 series (header pass, decoding,
// coronal and sagittal re-slicing, clean-up) against dcm2niix converting the
// same files into one uncompressed NIfTI volume, each in a child process of
// its own so that wall time and peak resident memory are the process's own.
//
//   import_bench [--images N] [--runs R]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "import/SeriesImporter.h"
#include "model/Image.h"
#include "model/Series.h"
#include "platform/Documents.h"
#include "tools/seriesgen/SeriesGenerator.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSeriesUID = "1.2.826.0.1.3680043.2.1125.1";

// Child: import the series staged in DOCS/series/UID/ (files "CT.<SOP UID>").
int childImport(const std::string& documents) {
  platform::setDocumentsDirectory(documents);
  const std::string folder = documents + "/series/" + kSeriesUID + "/";
  auto series = model::Series::create();
  series->setSeriesInstanceUID(std::string(kSeriesUID));
  series->setSeriesModality(std::string("CT"));
  int index = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("CT.", 0) != 0) continue;
    auto image = model::Image::create();
    image->setSopInstanceUID(name.substr(3));
    image->setIndex(index++);
    series->addImagesObject(image);
  }
  series->setDownloadProgress(index);
  import::SeriesImporter importer(nullptr);
  // Phase ends from the progress counter: headers (N), decoding (2N),
  // coronal (3N), sagittal (4N); the rest is clean-up.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<double> marks;
  importer.setProgressListener([&](model::Series& s) {
    const int p = s.downloadProgress().value_or(0);
    if (p % index == 0) marks.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  });
  const pacs::Outcome outcome = importer.moveSeriesToClient(series);
  marks.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  if (marks.size() == 5) {
    std::fprintf(stderr, "  phases: headers %.3f s, decoding %.3f s, coronal %.3f s, sagittal %.3f s, clean-up %.3f s\n",
                 marks[0], marks[1] - marks[0], marks[2] - marks[1], marks[3] - marks[2], marks[4] - marks[3]);
  }
  if (!outcome) std::fprintf(stderr, "import failed: %s\n", outcome.message.c_str());
  return outcome ? 0 : 1;
}

struct Run {
  double seconds;
  long peakKiB;
  int status;
};

Run runChild(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return {0, 0, -1};
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void stage(const std::vector<std::string>& files, const std::string& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& f : files) {
    // The retrieval stores "CT.<SOP UID>"; the generator named them by SOP UID.
    fs::copy_file(f, folder + "CT." + fs::path(f).stem().string());
  }
}

struct Result {
  double best = 1e9;
  long peakKiB = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-import") == 0) return childImport(argv[2]);
  int images = 200, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--images") == 0) images = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  setenv("TCP_NODELAY", "1", 0);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path root = fs::temp_directory_path() / ("tavrin-import-bench-" + std::to_string(getpid()));
  fs::create_directories(root);

  auto measure = [&](int count, Result& ours, Result* theirs) {
    const std::string source = (root / ("source" + std::to_string(count))).string();
    tools::SyntheticSeriesRecipe recipe;
    recipe.seriesInstanceUID = kSeriesUID;
    recipe.columns = recipe.rows = 512;
    recipe.images = count;
    recipe.spacingX = recipe.spacingY = 0.5;
    recipe.spacingZ = 1.0;
    recipe.fileNamePattern = "%d";
    recipe.slice = [&](int image, std::uint16_t* out) {
      for (int r = 0; r < 512; ++r)
        for (int c = 0; c < 512; ++c) {
          const int dx = c - 256, dy = r - 256;
          out[r * 512 + c] = std::uint16_t(dx * dx + dy * dy < 200 * 200 ? 1024 + ((r * 3 + c + image * 5) & 511) : 24);
        }
    };
    recipe.shuffleFileOrder = false;
    tools::writeSyntheticSeries(recipe, source + "-gen");
    // Name each file by its SOP UID (the generator derives them from the
    // series UID and the image number), as the retrieval does.
    fs::create_directories(source);
    std::vector<std::string> named;
    for (int i = 0; i < count; ++i) {
      const std::string sop = tools::makeUID(std::string(kSeriesUID) + "/" + std::to_string(i));
      const std::string to = source + "/" + sop + ".dcm";
      fs::rename(source + "-gen/" + std::to_string(i), to);
      named.push_back(to);
    }
    fs::remove_all(source + "-gen");
    const std::string documents = (root / "docs").string();
    const std::string folder = documents + "/series/" + kSeriesUID + "/";
    for (int r = 0; r < runs; ++r) {
      stage(named, folder);
      const Run run = runChild({self, "--child-import", documents}, false);
      if (run.status != 0) {
        std::fprintf(stderr, "our import failed (status %d)\n", run.status);
        std::exit(1);
      }
      ours.best = std::min(ours.best, run.seconds);
      ours.peakKiB = std::max(ours.peakKiB, run.peakKiB);
    }
    if (theirs) {
      const std::string out = (root / "nifti").string();
      for (int r = 0; r < runs; ++r) {
        fs::remove_all(out);
        fs::create_directories(out);
        const Run run = runChild({"dcm2niix", "-z", "n", "-b", "n", "-f", "vol", "-o", out, source}, true);
        if (run.status != 0) {
          std::fprintf(stderr, "dcm2niix failed (status %d)\n", run.status);
          std::exit(1);
        }
        theirs->best = std::min(theirs->best, run.seconds);
        theirs->peakKiB = std::max(theirs->peakKiB, run.peakKiB);
      }
      std::size_t niftiBytes = 0;
      for (const auto& e : fs::directory_iterator(out)) niftiBytes += e.file_size();
      std::printf("dcm2niix wrote %zu bytes\n", niftiBytes);
    }
    fs::remove_all(source);
  };

  Result half, ours, theirs;
  measure(images / 2, half, nullptr);
  measure(images, ours, &theirs);
  fs::remove_all(root);

  std::printf("import of %d images of 512 x 512, best of %d runs\n", images, runs);
  std::printf("  ours      %7.3f s   peak RSS %7.1f MiB\n", ours.best, ours.peakKiB / 1024.0);
  std::printf("  dcm2niix  %7.3f s   peak RSS %7.1f MiB\n", theirs.best, theirs.peakKiB / 1024.0);
  std::printf("  time ratio ours/dcm2niix %.2f (goal <= 1.5)\n", ours.best / theirs.best);
  std::printf("  our peak RSS at %d images %.1f MiB, at %d images %.1f MiB (independent of the count)\n", images / 2,
              half.peakKiB / 1024.0, images, ours.peakKiB / 1024.0);
  return 0;
}
