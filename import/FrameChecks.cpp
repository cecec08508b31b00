/*
 * Checks the compressed frames of DICOM files against the image size their header states, so a
 * frame whose stream does not match can be left out instead of decoded. scanCheckedFile loads a
 * file once, builds its FileHeader with scanLoadedFile and, only for encapsulated pixel data,
 * passes the same loaded data set to the frame checks. The path overload of markMismatchedFrames
 * loads the file again for a header made earlier. compressedFrameProblem finds a frame's fragment
 * in the pixel sequence and hands it to rleFrameProblem or jpegFrameProblem, which return a short
 * reason or nothing. Frames already marked keep their reason.
 */
#include "import/FrameChecks.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <array>

#include "import/Decoders.h"
#include "import/HeaderScan.h"
#include "import/ReadingOptions.h"
#include "platform/Log.h"

namespace import {
namespace {

// Four bytes read as an unsigned little-endian value, the form of the RLE header's segment count
// and offsets.
std::uint32_t little32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Two bytes read big endian, the form of JPEG marker lengths and frame sizes.
std::uint16_t big16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

// The bytes one PackBits segment gives, counted without writing them; stops
// once it has `wanted`.
std::size_t rleSegmentLength(const std::uint8_t* data, std::size_t size, std::size_t wanted) {
  std::size_t out = 0;
  for (std::size_t at = 0; at < size && out < wanted;) {
    // The control byte is signed: 0..127 copies the next n + 1 bytes, -1..-127 repeats the next
    // byte 1 - n times (-3 gives 4), and -128 consumes only itself.
    const int n = static_cast<std::int8_t>(data[at++]);
    if (n >= 0) {
      const std::size_t literal = std::size_t(n) + 1;
      // A literal run cut off by the segment end still counts the bytes that are present, so the
      // segment reads as too short.
      if (at + literal > size) return out + (size - at);  // cut short
      out += literal;
      at += literal;
    } else if (n != -128) {
      // A repeat with no byte left to repeat ends the count there.
      if (at >= size) return out;
      out += std::size_t(1 - n);
      ++at;
    }
  }
  return out;
}

bool isStartOfFrame(std::uint8_t marker) {
  // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC); SOF55 of JPEG-LS.
  return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xF7;
}

bool isJpegFamily(E_TransferSyntax xfer) {
  switch (xfer) {
    case EXS_JPEGProcess1:
    case EXS_JPEGProcess2_4:
    case EXS_JPEGProcess14:
    case EXS_JPEGProcess14SV1:
    case EXS_JPEGLSLossless:
    case EXS_JPEGLSLossy:
      return true;
    default:
      return false;
  }
}

struct Fragment {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Item `index` of the pixel sequence (0 is the offset table), loaded.
std::optional<Fragment> fragmentAt(DcmPixelSequence& sequence, unsigned long index) {
  DcmPixelItem* item = nullptr;
  if (sequence.getItem(item, index).bad() || !item) return std::nullopt;
  Uint8* data = nullptr;
  const Uint32 length = item->getLength();
  if (length > 0 && (item->getUint8Array(data).bad() || !data)) return std::nullopt;
  return Fragment{data, length};
}

}  // namespace

std::optional<std::string> rleFrameProblem(const std::uint8_t* data, std::size_t size, int rows, int columns,
                                           int segments) {
  // The RLE header is sixteen little-endian 32-bit values: the segment count, then up to fifteen
  // segment offsets.
  constexpr std::size_t kHeader = 64;
  if (!data || size < kHeader) return "RLE frame shorter than its header";
  const std::uint32_t stated = little32(data);
  if (segments < 1 || segments > 15 || stated != std::uint32_t(segments))
    return "RLE frame of " + std::to_string(stated) + " segments where " + std::to_string(segments) + " belong";
  // Each segment holds one byte plane of every pixel, so it must expand to rows * columns bytes;
  // 512 x 512 gives 262144.
  const std::size_t wanted = std::size_t(rows) * std::size_t(columns);
  std::array<std::size_t, 16> offsets{};
  for (int s = 0; s < segments; ++s) offsets[std::size_t(s)] = little32(data + 4 + 4 * s);
  // The fragment's end closes the last segment, so segment s spans offsets[s] to offsets[s + 1],
  // and offsets must rise strictly.
  offsets[std::size_t(segments)] = size;
  // The first segment must begin right after the 64-byte header.
  if (offsets[0] != kHeader) return "RLE segment offset inside the header";
  for (int s = 0; s < segments; ++s) {
    const std::size_t begin = offsets[std::size_t(s)], end = offsets[std::size_t(s) + 1];
    if (begin >= size || end > size || end <= begin) return "RLE segment offset outside the fragment";
    if (rleSegmentLength(data + begin, end - begin, wanted) < wanted) return "RLE segment shorter than the image";
  }
  return std::nullopt;
}

std::optional<std::string> jpegFrameProblem(const std::uint8_t* data, std::size_t size, int rows, int columns) {
  // A frame must begin with FF D8; markers are then walked until the first start-of-frame.
  if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return "JPEG frame without its start";
  for (std::size_t at = 2; at + 1 < size;) {
    if (data[at] != 0xFF) return "JPEG frame header not found";
    const std::uint8_t marker = data[at + 1];
    at += 2;
    // Stepping back one byte lets the second FF be read as the start of the next marker.
    if (marker == 0xFF) {  // fill byte
      --at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xDA || marker == 0xD9 || at + 2 > size) break;         // scan before any frame header
    const std::size_t length = big16(data + at);
    // A marker length counts its own two bytes, so under 2 or past the end means a damaged header.
    if (length < 2 || at + length > size) break;
    if (isStartOfFrame(marker)) {
      if (length < 8) break;
      // After the length come the precision (one byte), the height and width (two bytes each) and
      // the component count, hence offsets 3, 5 and 7.
      const int height = big16(data + at + 3), width = big16(data + at + 5), components = data[at + 7];
      // A height of 0 is stated later (DNL): rare, and the decoder's to check.
      if ((height != 0 && height != rows) || width != columns)
        return "JPEG frame of " + std::to_string(width) + " x " + std::to_string(height) + " in an image of " +
               std::to_string(columns) + " x " + std::to_string(rows);
      // Only single-component frames are accepted.
      if (components != 1) return "JPEG frame of " + std::to_string(components) + " components";
      return std::nullopt;
    }
    at += length;
  }
  return "JPEG frame header not found";
}

std::optional<std::string> compressedFrameProblem(DcmDataset& dataset, int frame) {
  const E_TransferSyntax xfer = dataset.getOriginalXfer();
  const bool rle = xfer == EXS_RLELossless;
  // Only RLE and the listed JPEG and JPEG-LS syntaxes are checked; any other syntax passes with no
  // problem.
  if (!rle && !isJpegFamily(xfer)) return std::nullopt;
  Uint16 rows = 0, columns = 0, bitsAllocated = 0, samples = 1;
  if (dataset.findAndGetUint16(DCM_Rows, rows).bad() || dataset.findAndGetUint16(DCM_Columns, columns).bad() ||
      dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad())
    return "no image size";
  dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
  DcmElement* element = nullptr;
  DcmPixelSequence* sequence = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element ||
      static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || !sequence)
    return "no compressed pixel data";
  Sint32 stated = 1;
  if (dataset.findAndGetSint32(DCM_NumberOfFrames, stated).bad() || stated < 1) stated = 1;
  // Item 0 of the sequence is the offset table, so only the items after it count as fragments. A
  // missing or non-positive Number of Frames is taken as 1.
  const unsigned long fragments = sequence->card() > 0 ? sequence->card() - 1 : 0;
  const bool oneEach = fragments == static_cast<unsigned long>(stated);
  if (frame < 0 || static_cast<unsigned long>(frame) >= fragments) return "frame without its fragment";
  if (rle) {
    // Each RLE frame is one fragment: the toolkit reads a frame from one.
    if (!oneEach) return "RLE frames not one fragment each";
    const auto f = fragmentAt(*sequence, static_cast<unsigned long>(frame) + 1);
    if (!f) return "RLE fragment unreadable";
    // One segment per byte of each sample: 16-bit grayscale gives (16 / 8) * 1 = 2 segments.
    return rleFrameProblem(f->data, f->size, rows, columns, (bitsAllocated / 8) * samples);
  }
  // A JPEG frame may span fragments; where they are one each, or the object
  // has one frame, its first fragment starts with the frame header.
  if (!oneEach && stated > 1) return std::nullopt;
  // With one fragment per frame, frame f sits in item f + 1; a single frame starts in item 1.
  const auto f = fragmentAt(*sequence, oneEach ? static_cast<unsigned long>(frame) + 1 : 1);
  if (!f) return "JPEG fragment unreadable";
  return jpegFrameProblem(f->data, f->size, rows, columns);
}

std::optional<std::string> compressedFrameProblem(const std::string& path, int frame) {
  try {
    DcmFileFormat file;
    if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueLimit, ERM_autoDetect).bad() ||
        !file.getDataset())
      return "unreadable";
    return compressedFrameProblem(*file.getDataset(), frame);
  } catch (const std::exception&) {
    return "unreadable";
  }
}

namespace {

// The frame checks on a data set already loaded.
void markMismatchedFrames(DcmDataset& dataset, const std::string& path, FileHeader& header) {
  // Native pixel data has no fragments to check.
  if (DcmXfer(dataset.getOriginalXfer()).isNotEncapsulated()) return;
  for (SliceCandidate& frame : header.frames) {
    // A frame already left out for another reason keeps that reason.
    if (frame.problem) continue;
    if (const auto problem = compressedFrameProblem(dataset, frame.frame)) {
      platform::logf(platform::LogLevel::Warning, "%s frame %d left out: %s", path.c_str(), frame.frame,
                     problem->c_str());
      frame.problem = LeftOut::FrameMismatch;
    }
  }
}

}  // namespace

void markMismatchedFrames(const std::string& path, FileHeader& header) {
  // Uncompressed files (most) are not loaded again: the header scan checked them.
  if (header.problem || header.frames.empty() || !header.encapsulated) return;
  // A thrown parser exception, like a failed load, leaves every frame as it was.
  try {
    DcmFileFormat file;
    if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueLimit, ERM_autoDetect).bad() ||
        !file.getDataset())
      return;  // the decoder finds it unreadable in its turn
    markMismatchedFrames(*file.getDataset(), path, header);
  } catch (const std::exception&) {
  }
}

FileHeader scanCheckedFile(const std::string& path, std::size_t source, std::optional<double> fallbackZ) {
  // Returned on any load failure or parser exception, with only its problem set.
  FileHeader unreadable;
  unreadable.problem = LeftOut::Unreadable;
  configureReading();
  // DCMTK's parser can throw on damaged input: such a file is unreadable.
  DcmFileFormat file;
  // The file is declared outside the try so its loaded data set is still there for the frame
  // checks below, without a second load.
  FileHeader header;
  try {
    if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueLimit, ERM_autoDetect).bad() ||
        !file.getDataset())
      return unreadable;
    header = scanLoadedFile(file, source, fallbackZ);
  } catch (const std::exception&) {
    return unreadable;
  }
  // Files with a problem, with no frames or with native pixel data are returned as scanned.
  if (header.problem || header.frames.empty() || !header.encapsulated) return header;
  try {
    // An exception here leaves the header as scanned, with the frames checked before it marked.
    markMismatchedFrames(*file.getDataset(), path, header);
  } catch (const std::exception&) {
  }
  return header;
}

}  // namespace import
