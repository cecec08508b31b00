#include "import/Decoders.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <mutex>

#include "import/FrameChecks.h"
#include "import/OpenJpegCodec.h"
#include "pacs/Codecs.h"

namespace import {

void registerDecoders() {
  // DCMTK's registration functions are not thread-safe, and the first
  // callers (import worker, search previews, demonstration data) may race.
  static std::once_flag once;
  std::call_once(once, [] {
    pacs::registerCodecsOnce();
    registerOpenJpegDecoder();
  });
}

bool readRawSamples(const std::string& path, const RawSamples& where, int rows, int columns, std::uint16_t* out) {
  const std::uint64_t bytes = std::uint64_t(rows) * std::uint64_t(columns) * 2;
  if (rows <= 0 || columns <= 0 || where.bytes != bytes) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && std::uint64_t(st.st_size) >= where.offset + bytes;
  auto* to = reinterpret_cast<unsigned char*>(out);
  for (std::uint64_t done = 0; ok && done < bytes;) {
    const ssize_t n = ::pread(fd, to + done, std::size_t(bytes - done), off_t(where.offset + done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += std::uint64_t(n);
  }
  ::close(fd);
  return ok;
}

FrameDecoder::FrameDecoder() = default;
FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::close() {
  cache_.reset();
  file_.reset();
  path_.clear();
  frames_ = 1;
  decompressed_ = false;
}

bool FrameDecoder::open(const std::string& path) {
  if (file_ && path_ == path) return true;
  close();
  auto file = std::make_unique<DcmFileFormat>();
  if (file->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueLimit, ERM_autoDetect).bad() ||
      !file->getDataset())
    return false;
  registerDecoders();
  Sint32 frames = 1;
  if (file->getDataset()->findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 1) frames_ = frames;
  file_ = std::move(file);
  path_ = path;
  cache_ = std::make_unique<DcmFileCache>();
  return true;
}

bool FrameDecoder::decode(const std::string& path, int frame, int rows, int columns, std::uint16_t* out) {
  bool ok = false;
  // DCMTK can throw on damaged input: that file does not decode.
  try {
    ok = decodeFrame(path, frame, rows, columns, out);
  } catch (const std::exception&) {
    ok = false;
    close();
  }
  // Only a multi-frame object is worth keeping open: its next frame comes soon.
  if (frames_ <= 1) close();
  return ok;
}

bool FrameDecoder::decodeFrame(const std::string& path, int frame, int rows, int columns, std::uint16_t* out) {
  if (frame < 0 || rows <= 0 || columns <= 0 || !open(path)) return false;
  DcmDataset& dataset = *file_->getDataset();
  Uint16 r = 0, c = 0, bitsAllocated = 8, pixelRepresentation = 0;
  if (dataset.findAndGetUint16(DCM_Rows, r).bad() || dataset.findAndGetUint16(DCM_Columns, c).bad() || r != rows ||
      c != columns || frame >= frames_)
    return false;
  dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
  dataset.findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation);
  if (bitsAllocated != 8 && bitsAllocated != 16) return false;
  // A compressed frame that would not give exactly rows x columns (or
  // would lead the toolkit's decoder past its fragment) is not decoded.
  if (compressedFrameProblem(dataset, frame)) return false;
  const std::size_t samples = std::size_t(rows) * std::size_t(columns);
  // A frame of a multi-frame object, or the one frame of an uncompressed
  // file, is read from the file straight into out.
  const bool uncompressed = DcmXfer(dataset.getOriginalXfer()).isNotEncapsulated();
  if ((frames_ > 1 || uncompressed) && !decompressed_ &&
      decodeOneFrame(dataset, frame, samples, bitsAllocated, pixelRepresentation, out))
    return true;
  return decodeWhole(dataset, frame, samples, bitsAllocated, pixelRepresentation, out);
}

bool FrameDecoder::decodeOneFrame(DcmDataset& dataset, int frame, std::size_t samples, int bitsAllocated,
                                  bool pixelSigned, std::uint16_t* out) {
  DcmElement* pixels = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, pixels).bad() || !pixels) return false;
  Uint32 frameSize = 0;
  const std::size_t expected = samples * std::size_t(bitsAllocated / 8);
  if (pixels->getUncompressedFrameSize(&dataset, frameSize).bad() || frameSize != expected) return false;
  Uint32 startFragment = 0;  // found by the toolkit (offset table, or one fragment a frame)
  OFString colourModel;
  if (bitsAllocated == 16)
    return pixels->getUncompressedFrame(&dataset, Uint32(frame), startFragment, out, frameSize, colourModel, cache_.get())
        .good();
  std::vector<Uint8> bytes(frameSize);
  if (pixels->getUncompressedFrame(&dataset, Uint32(frame), startFragment, bytes.data(), frameSize, colourModel,
                                   cache_.get())
          .bad())
    return false;
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = pixelSigned ? std::uint16_t(std::int16_t(std::int8_t(bytes[i]))) : bytes[i];
  return true;
}

// The whole pixel data at once (what a single-frame file needs anyway): the
// fallback when a frame cannot be reached on its own.
bool FrameDecoder::decodeWhole(DcmDataset& dataset, int frame, std::size_t samples, int bitsAllocated, bool pixelSigned,
                               std::uint16_t* out) {
  if (!decompressed_) {
    if (dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return false;
    decompressed_ = true;
  }
  const std::size_t first = samples * std::size_t(frame);
  if (bitsAllocated == 8) {
    const Uint8* bytes = nullptr;
    unsigned long count = 0;
    if (dataset.findAndGetUint8Array(DCM_PixelData, bytes, &count).bad() || !bytes || count < first + samples)
      return false;
    for (std::size_t i = 0; i < samples; ++i)
      out[i] = pixelSigned ? std::uint16_t(std::int16_t(std::int8_t(bytes[first + i]))) : bytes[first + i];
    return true;
  }
  const Uint16* words = nullptr;
  unsigned long count = 0;  // in 16-bit words
  if (dataset.findAndGetUint16Array(DCM_PixelData, words, &count).bad() || !words || count < first + samples)
    return false;
  std::memcpy(out, words + first, samples * 2);
  return true;
}

}  // namespace import
