#include "import/Decoders.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include <cstring>
#include <mutex>

#include "import/OpenJpegCodec.h"

namespace import {
namespace {

// Large values (the pixel data) stay in the file until they are accessed.
constexpr Uint32 kMaxReadLength = 4096;

}  // namespace

void registerDecoders() {
  // DCMTK's registration functions are not thread-safe, and the first
  // callers (import worker, search previews, demonstration data) may race.
  static std::once_flag once;
  std::call_once(once, [] {
    DcmRLEDecoderRegistration::registerCodecs(OFFalse, OFFalse);
    DJDecoderRegistration::registerCodecs(EDC_lossyOnly, EUC_default, EPC_default, OFFalse);
    DJLSDecoderRegistration::registerCodecs();
    registerOpenJpegDecoder();
  });
}

FrameDecoder::FrameDecoder() = default;
FrameDecoder::~FrameDecoder() = default;

bool FrameDecoder::load(const std::string& path) {
  if (file_ && path_ == path) return decoded_;
  file_ = std::make_unique<DcmFileFormat>();
  path_ = path;
  decoded_ = false;
  if (file_->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_autoDetect).bad()) return false;
  DcmDataset* dataset = file_->getDataset();
  if (!dataset) return false;
  registerDecoders();
  decoded_ = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good();
  return decoded_;
}

bool FrameDecoder::decode(const std::string& path, int frame, int rows, int columns, std::uint16_t* out) {
  // DCMTK can throw on damaged input: that file does not decode.
  try {
    return decodeFrame(path, frame, rows, columns, out);
  } catch (const std::exception&) {
    file_.reset();
    path_.clear();
    return false;
  }
}

bool FrameDecoder::decodeFrame(const std::string& path, int frame, int rows, int columns, std::uint16_t* out) {
  const bool ok = [&] {
    if (frame < 0 || rows <= 0 || columns <= 0 || !load(path)) return false;
    DcmDataset& dataset = *file_->getDataset();
    Uint16 r = 0, c = 0, bitsAllocated = 8, pixelRepresentation = 0;
    if (dataset.findAndGetUint16(DCM_Rows, r).bad() || dataset.findAndGetUint16(DCM_Columns, c).bad() || r != rows ||
        c != columns)
      return false;
    dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    dataset.findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation);
    const std::size_t samples = std::size_t(rows) * std::size_t(columns);
    const std::size_t first = samples * std::size_t(frame);
    if (bitsAllocated == 8) {
      const Uint8* bytes = nullptr;
      unsigned long count = 0;
      if (dataset.findAndGetUint8Array(DCM_PixelData, bytes, &count).bad() || !bytes || count < first + samples)
        return false;
      for (std::size_t i = 0; i < samples; ++i)
        out[i] = pixelRepresentation ? std::uint16_t(std::int16_t(std::int8_t(bytes[first + i]))) : bytes[first + i];
      return true;
    }
    if (bitsAllocated != 16) return false;
    const Uint16* words = nullptr;
    unsigned long count = 0;  // in 16-bit words
    if (dataset.findAndGetUint16Array(DCM_PixelData, words, &count).bad() || !words || count < first + samples)
      return false;
    std::memcpy(out, words + first, samples * 2);
    return true;
  }();
  // Only a multi-frame object is worth keeping: its next frame comes soon.
  Uint32 frames = 1;
  if (file_ && file_->getDataset()) {
    Sint32 n = 1;
    if (file_->getDataset()->findAndGetSint32(DCM_NumberOfFrames, n).good() && n > 1) frames = Uint32(n);
  }
  if (frames <= 1) {
    file_.reset();
    path_.clear();
  }
  return ok;
}

}  // namespace import
