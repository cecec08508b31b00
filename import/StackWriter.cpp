#include "import/StackWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "import/Decoders.h"
#include "import/Mosaic.h"
#include "import/SliceFileWrites.h"
#include "import/TwoThreads.h"
#include "model/StorageLayout.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"

namespace import {
namespace {

// Slices decoded per band: each output file then gets one write of that
// many adjacent rows instead of one write per slice.
constexpr int kSlicesPerBand = 24;
int bandFor(int slices, std::size_t sliceBytes) { return bandSize(std::min(kSlicesPerBand, slices), sliceBytes); }
// Columns gathered together for the sagittal files, so the slices are read
// row by row rather than with a stride of a whole row per sample.
constexpr int kColumnsPerBlock = 32;
constexpr std::size_t kRunPadding = 40;  // samples
// Coronal files written as one piece of a band's work.
constexpr int kRowsPerPiece = 32;

bool writeAt(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
    offset += n;
  }
  return true;
}

// A whole file, written in place.
bool writeFile(const std::string& path, const unsigned char* data, std::size_t size) {
  platform::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd && writeAt(fd.get(), data, size, 0);
}

// Columns c0 .. c0+width-1 of a slice of x columns and y rows, each into
// its own run: out[b * stride + k] = slice[k * x + c0 + b].
void gatherColumns(const std::uint16_t* slice, int x, int y, int c0, int width, std::uint16_t* out, std::size_t stride) {
  int b0 = 0;
#if defined(__SSE2__)
  // Eight by eight tiles transposed in registers.
  for (; b0 + 8 <= width; b0 += 8) {
    int k = 0;
    for (; k + 8 <= y; k += 8) {
      __m128i r[8];
      for (int i = 0; i < 8; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slice + std::size_t(k + i) * std::size_t(x) + std::size_t(c0 + b0)));
      const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
      const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
      const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
      const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
      const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
      const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
      const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
      const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
      const __m128i c[8] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4), _mm_unpacklo_epi64(u1, u5),
                            _mm_unpackhi_epi64(u1, u5), _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                            _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
      for (int j = 0; j < 8; ++j)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t(b0 + j) * stride + std::size_t(k)), c[j]);
    }
    for (; k < y; ++k)
      for (int j = 0; j < 8; ++j)
        out[std::size_t(b0 + j) * stride + std::size_t(k)] = slice[std::size_t(k) * std::size_t(x) + std::size_t(c0 + b0 + j)];
  }
#endif
  for (int k = 0; k < y && b0 < width; ++k) {
    const std::uint16_t* from = slice + std::size_t(k) * std::size_t(x) + std::size_t(c0);
    for (int b = b0; b < width; ++b) out[std::size_t(b) * stride + std::size_t(k)] = from[b];
  }
}

// The band's memory, in huge pages where the system gives them: the band is
// read with a stride of a whole row per sample (the sagittal reformat), and
// one page table entry then covers two megabytes of it instead of four
// kilobytes; the first touch also faults 512 times less often.
class BandMemory {
 public:
  BandMemory() = default;
  ~BandMemory() { std::free(data_); }
  BandMemory(const BandMemory&) = delete;
  BandMemory& operator=(const BandMemory&) = delete;
  void allocate(std::size_t size) {
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    std::free(data_);
    // A band smaller than one huge page (small images) takes ordinary
    // pages: a huge page would be resident whole, and cleared whole for
    // every stack of a 4-D series.
    if (size < kHugePage) {
      data_ = static_cast<unsigned char*>(std::malloc(size));
      if (!data_) throw std::bad_alloc();
      return;
    }
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    data_ = static_cast<unsigned char*>(std::aligned_alloc(kHugePage, rounded));
    if (!data_) throw std::bad_alloc();
    ::madvise(data_, rounded, MADV_HUGEPAGE);
  }
  unsigned char* data() const { return data_; }

 private:
  unsigned char* data_ = nullptr;
};

// A decoder and the slices it could not decode.
struct Decoder {
  FrameDecoder frames;
  int undecodable = 0;
  // The last mosaic decoded whole: its tiles are adjacent slices.
  std::string mosaicPath;
  std::vector<std::uint16_t> mosaic;
};

// A tile of a mosaic, decoding the whole image only when it is not the one
// decoded last.
bool decodeTile(Decoder& decoder, const SliceSource& source, int rows, int columns, std::uint16_t* out) {
  const MosaicTile& tile = *source.tile;
  if (decoder.mosaicPath != source.path) {
    decoder.mosaic.resize(std::size_t(tile.mosaicRows) * std::size_t(tile.mosaicColumns));
    decoder.mosaicPath.clear();
    if (!decoder.frames.decode(source.path, source.frame, tile.mosaicRows, tile.mosaicColumns, decoder.mosaic.data()))
      return false;
    decoder.mosaicPath = source.path;
  }
  copyTile(decoder.mosaic.data(), tile, rows, columns, out);
  return true;
}

// The one pass: a band of decoded slices at a time into all three outputs.
class Pass {
 public:
  Pass(std::string folder, const std::vector<SliceSource>& slices, int rows, int columns)
      : folder_(std::move(folder)),
        slices_(slices),
        n_(int(slices.size())),
        x_(columns),
        y_(rows),
        sliceBytes_(std::size_t(columns) * std::size_t(rows) * 2),
        band_(bandFor(n_, sliceBytes_)) {}

  platform::Outcome createOutputs() {
    // Both reformats keep one file per row or column open.
    platform::reserveOpenFiles(x_ + y_ + 256);
    // The memory first: without it, no file is made.
    block_.allocate(sliceBytes_ * std::size_t(band_));
    if (!coronal_.create(folder_, "c_", y_))
      return diskFailure("Could not create the coronal stack in " + folder_);
    if (!sagittal_.create(folder_, "s_", x_))
      return diskFailure("Could not create the sagittal stack in " + folder_);
    columns_.resize((std::size_t(y_) * std::size_t(band_) + kRunPadding) * 2 * kColumnsPerBlock);
    besideColumns_.resize(columns_.size());
    return platform::Outcome::success();
  }

  // Slices first .. first+count-1 (acquired order).
  platform::Outcome writeBand(int first, int count) {
    decodeBand(first, count);
    // The writes, cut into pieces both cores take from until none is left:
    // no core waits for the other at the end of a band for long.
    const std::vector<WritePiece> pieces = piecesOf(count);
    const std::thread::id caller = std::this_thread::get_id();
    std::stop_source failed;
    std::mutex mutex;
    platform::Outcome outcome = platform::Outcome::success();
    forEachOnTwoThreads(pieces.size(), failed.get_token(), [&](std::size_t i) {
      std::vector<unsigned char>& scratch = std::this_thread::get_id() == caller ? columns_ : besideColumns_;
      if (write(pieces[i], first, count, scratch)) return;
      const int error = errno;
      const std::lock_guard lock(mutex);
      if (outcome)  // the first failure is the one told
        outcome = diskFailure(std::string("Could not write the ") + stackName(pieces[i].stack) + " stack in " + folder_,
                              error);
      failed.request_stop();
    }, [](std::size_t) {});
    return outcome;
  }

  int band() const { return band_; }
  int undecodable() const { return decoder_.undecodable + secondDecoder_.undecodable; }

 private:
  static platform::Outcome diskFailure(const std::string& what, int error = errno) {
    return platform::Outcome::failure(platform::OutcomeKind::Disk, what + ": " + std::strerror(error));
  }

  // Single files are decoded half on each core. The frames of one object
  // stay with one decoder, which keeps that object open from frame to frame.
  void decodeBand(int first, int count) {
    // The tiles of a mosaic, like frames, stay with the decoder that has
    // their image decoded.
    const bool singleFrames = std::all_of(slices_.begin() + first, slices_.begin() + first + count,
                                          [](const SliceSource& s) { return s.frame == 0 && !s.tile; });
    const int half = singleFrames ? count / 2 : 0;
    std::jthread beside([&] { decodeSlices(secondDecoder_, first, 0, half); });
    decodeSlices(decoder_, first, half, count);
  }

  enum class Stack { Axial, Coronal, Sagittal };
  static const char* stackName(Stack stack) {
    switch (stack) {
      case Stack::Axial: return "axial";
      case Stack::Coronal: return "coronal";
      case Stack::Sagittal: return "sagittal";
    }
    return "";
  }
  // Part of a band's writes: slices, rows or columns from .. to-1.
  struct WritePiece {
    Stack stack;
    int from, to;
  };

  // The largest pieces first, so the last ones taken are small.
  std::vector<WritePiece> piecesOf(int count) const {
    std::vector<WritePiece> pieces;
    for (int c = 0; c < x_; c += kColumnsPerBlock) pieces.push_back({Stack::Sagittal, c, std::min(x_, c + kColumnsPerBlock)});
    for (int r = 0; r < y_; r += kRowsPerPiece) pieces.push_back({Stack::Coronal, r, std::min(y_, r + kRowsPerPiece)});
    for (int t = 0; t < count; ++t) pieces.push_back({Stack::Axial, t, t + 1});
    return pieces;
  }

  bool write(const WritePiece& piece, int first, int count, std::vector<unsigned char>& scratch) {
    switch (piece.stack) {
      case Stack::Axial: return writeAxial(first, piece.from);
      case Stack::Coronal: return writeCoronal(first, count, piece.from, piece.to);
      case Stack::Sagittal: return writeSagittal(first, count, piece.from, piece.to - piece.from, scratch);
    }
    return false;
  }

  void decodeSlices(Decoder& decoder, int first, int from, int to) {
    for (int t = from; t < to; ++t)
      decodeInto(decoder, slices_[std::size_t(first + t)], block_.data() + std::size_t(t) * sliceBytes_);
  }

  void decodeInto(Decoder& decoder, const SliceSource& source, unsigned char* slice) {
    bool ok = false;
    if (!source.path.empty()) {
      // The samples are little-endian on disk as in memory on our targets.
      auto* samples = reinterpret_cast<std::uint16_t*>(slice);
      if (source.tile)
        ok = decodeTile(decoder, source, y_, x_, samples);
      else
        ok = (source.raw && readRawSamples(source.path, *source.raw, y_, x_, samples)) ||
             decoder.frames.decode(source.path, source.frame, y_, x_, samples);
      if (!ok) ++decoder.undecodable;
    }
    if (!ok) std::memset(slice, 0, sliceBytes_);
  }

  // Row j of a reformat holds acquired slice N-1-j: the band's slices land
  // in adjacent rows, last slice first.
  int firstRow(int first, int count) const { return n_ - first - count; }
  const unsigned char* sliceOfRow(int count, int t) const {
    return block_.data() + std::size_t(count - 1 - t) * sliceBytes_;
  }

  // Acquired slice first+t into its own file.
  bool writeAxial(int first, int t) {
    return writeFile(model::layout::sliceFilePath(folder_, "a_", first + t), block_.data() + std::size_t(t) * sliceBytes_,
                     sliceBytes_);
  }

  // Row r of every slice of the band goes straight from the band into
  // coronal file r, in one gathered write; rows r0 .. r1-1.
  bool writeCoronal(int first, int count, int r0, int r1) {
    const std::size_t rowBytes = std::size_t(x_) * 2;
    const off_t offset = off_t(firstRow(first, count)) * off_t(rowBytes);
    std::vector<iovec> rows(static_cast<std::size_t>(count));
    for (int r = r0; r < r1; ++r) {
      for (int t = 0; t < count; ++t)
        rows[std::size_t(t)] = {const_cast<unsigned char*>(sliceOfRow(count, t) + std::size_t(r) * rowBytes), rowBytes};
      if (!writeAllAt(coronal_.fd(r), rows, offset)) return false;
    }
    return true;
  }

  // Columns c0 .. c0+width-1 of every slice of the band, gathered in scratch
  // into one run per sagittal file.
  bool writeSagittal(int first, int count, int c0, int width, std::vector<unsigned char>& scratch) {
    const std::size_t columnSamples = std::size_t(y_);
    const std::size_t runSamples = columnSamples * std::size_t(count);  // one column over the band
    // Runs a little apart from a power of two, so the block's columns do not
    // all fall into the same cache sets.
    const std::size_t runStride = runSamples + kRunPadding;
    const off_t offset = off_t(firstRow(first, count)) * off_t(columnSamples * 2);
    auto* columns = reinterpret_cast<std::uint16_t*>(scratch.data());
    for (int t = 0; t < count; ++t) {
      const auto* slice = reinterpret_cast<const std::uint16_t*>(sliceOfRow(count, t));
      gatherColumns(slice, x_, y_, c0, width, columns + std::size_t(t) * columnSamples, runStride);
    }
    for (int b = 0; b < width; ++b) {
      const auto* run = reinterpret_cast<const unsigned char*>(columns + std::size_t(b) * runStride);
      if (!writeAt(sagittal_.fd(c0 + b), run, runSamples * 2, offset)) return false;
    }
    return true;
  }

  const std::string folder_;
  const std::vector<SliceSource>& slices_;
  const int n_, x_, y_;
  const std::size_t sliceBytes_;
  const int band_;
  OutputStack coronal_, sagittal_;
  BandMemory block_;
  std::vector<unsigned char> columns_, besideColumns_;  // each core's own gathering room
  Decoder decoder_, secondDecoder_;
};

}  // namespace

WrittenStacks writeStacks(const std::string& folder, const std::vector<SliceSource>& slices, int rows, int columns,
                          const std::function<void(int done)>& progress, std::stop_token stop) {
  WrittenStacks result;
  if (slices.empty() || rows <= 0 || columns <= 0) {
    result.outcome = platform::Outcome::failure(platform::OutcomeKind::BadData, "No slice to write");
    return result;
  }
  Pass pass(folder, slices, rows, columns);
  // A band of the largest images takes hundreds of megabytes: a device
  // without them gets a failed import, not the end of the app.
  try {
    result.outcome = pass.createOutputs();
    const int n = int(slices.size());
    for (int first = 0; result.outcome && first < n; first += pass.band()) {
      if (stop.stop_requested()) {
        result.outcome = platform::Outcome::failure(platform::OutcomeKind::Cancelled, "Import cancelled");
        break;
      }
      const int count = std::min(pass.band(), n - first);
      result.outcome = pass.writeBand(first, count);
      if (result.outcome && progress) progress(first + count);
    }
  } catch (const std::bad_alloc&) {
    result.outcome = platform::Outcome::failure(platform::OutcomeKind::Failed,
                                                "Not enough memory for slices of " + std::to_string(columns) + " x " +
                                                    std::to_string(rows));
  }
  result.undecodable = pass.undecodable();
  return result;
}

void removeSliceFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool slice = name.size() > 2 && (name.rfind("a_", 0) == 0 || name.rfind("c_", 0) == 0 || name.rfind("s_", 0) == 0);
    if (slice) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) fs::remove(path, ec);
}

}  // namespace import
