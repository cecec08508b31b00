// One input through the import's handling of a file from outside: the
// header scan, decoding of the frames it accepts, and the stack plan over
// them (twice, so duplicates and sizes meet). Built as a libFuzzer target
// with clang, and as a plain replay of the corpus with any compiler.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include "import/Decoders.h"
#include "import/HeaderScan.h"
#include "import/StackPlan.h"
#include "pacs/PacsCommands.h"

namespace {

// Frames larger than this are not decoded here: the fuzzer's memory limit
// would stop the run, not a fault.
constexpr std::size_t kMaxFuzzSamples = std::size_t(1) << 22;

const std::string& scratchPath() {
  static const std::string path = [] {
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/tavrin-fuzz-" + std::to_string(::getpid()) + ".dcm";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratchPath();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  const import::FileHeader header = import::scanFile(path, 0, 0.0);
  std::vector<import::SliceCandidate> candidates = header.frames;
  if (!header.problem) {
    import::FrameDecoder decoder;
    int decoded = 0;
    for (const auto& frame : header.frames) {
      if (frame.problem || decoded++ >= 4) continue;
      const std::size_t samples = std::size_t(frame.rows) * std::size_t(frame.columns);
      if (samples > kMaxFuzzSamples) continue;
      std::vector<std::uint16_t> out(samples);
      decoder.decode(path, frame.frame, frame.rows, frame.columns, out.data());
    }
  }
  if (!header.problem) {
    // The import's preview of the middle image.
    pacs::PacsCommands::generateThumbnailFrom(path, 16);
    std::remove((path + ".bmp").c_str());
  }
  candidates.insert(candidates.end(), header.frames.begin(), header.frames.end());
  const import::StackPlan plan = import::planStack(candidates);
  (void)import::leftOutNote(plan.leftOut);
  std::remove(path.c_str());
  return 0;
}
