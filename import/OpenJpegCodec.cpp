/*
 * Decodes JPEG 2000 pixel data for DCMTK through OpenJPEG. Image attributes come from the data set
 * or item that holds the pixel data. Each frame's fragments are found through the basic offset
 * table, through one fragment per frame, or through the end-of-codestream marker. Each frame's
 * bytes reach OpenJPEG from memory via read, skip and seek callbacks, and its components are
 * interleaved into the output at 8, 16 or 32 bits. decode fills the whole uncompressed element and
 * updates the colour attributes, decodeFrame fills one caller buffer, and both encode overloads
 * fail.
 */
#include "import/OpenJpegCodec.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcswap.h>
#include <dcmtk/dcmdata/dcvrpobw.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace import {
namespace {

// Error conditions returned by the decoding paths and by both encode overloads.
const OFConditionConst kJ2KDecodeFailed{OFM_dcmdata, 0xE01, OF_error, "JPEG 2000 decoding failed"};
const OFConditionConst kJ2KNoEncoder{OFM_dcmdata, 0xE02, OF_error, "JPEG 2000 encoding is not supported"};
const OFConditionConst kJ2KBadImage{OFM_dcmdata, 0xE03, OF_error, "JPEG 2000 image does not match its header"};

class Parameter : public DcmCodecParameter {
 public:
  // DCMTK works with copies made through clone, so each clone is a full object of this class.
  DcmCodecParameter* clone() const override { return new Parameter(*this); }
  const char* className() const override { return "import::OpenJpegDecoder::Parameter"; }
};

class RepresentationParameter : public DcmRepresentationParameter {
 public:
  DcmRepresentationParameter* clone() const override { return new RepresentationParameter(*this); }
  const char* className() const override { return "import::OpenJpegDecoder::RepresentationParameter"; }
  // This class carries no settings, so any parameter of the same class name counts as equal.
  OFBool operator==(const DcmRepresentationParameter& arg) const override {
    return std::strcmp(arg.className(), className()) == 0;
  }
};

// The image attributes a frame is decoded against.
struct ImageInfo {
  // Samples per Pixel defaults to 1 when absent.
  Uint16 samples = 1, rows = 0, columns = 0, bitsAllocated = 0;
  Uint32 frames = 1;
  OFString photometric;
  // A 512 x 512 frame with 3 samples at 16 bits needs 3 x 512 x 512 x 2 = 1,572,864 bytes.
  std::size_t frameBytes() const { return std::size_t(samples) * rows * columns * (bitsAllocated / 8); }
};

OFCondition readInfo(DcmItem& item, ImageInfo& info) {
  if (item.findAndGetUint16(DCM_SamplesPerPixel, info.samples).bad()) info.samples = 1;
  // Rows, Columns and Bits Allocated are required. Number of Frames is read as 1 when absent or
  // below 1, and a missing Photometric Interpretation stays empty.
  if (item.findAndGetUint16(DCM_Rows, info.rows).bad() || item.findAndGetUint16(DCM_Columns, info.columns).bad() ||
      item.findAndGetUint16(DCM_BitsAllocated, info.bitsAllocated).bad())
    return EC_MissingAttribute;
  Sint32 frames = 1;
  if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
  info.frames = static_cast<Uint32>(frames);
  item.findAndGetOFString(DCM_PhotometricInterpretation, info.photometric);
  // Zero sizes and any Bits Allocated other than 8, 16 or 32 are refused, so the decoder's switch
  // needs no other widths.
  if (info.rows == 0 || info.columns == 0 || info.samples == 0 ||
      (info.bitsAllocated != 8 && info.bitsAllocated != 16 && info.bitsAllocated != 32))
    return kJ2KBadImage;
  return EC_Normal;
}

OFString decompressedColorModelOf(const ImageInfo& info) {
  // OpenJPEG applies the inverse component transform itself.
  if (info.samples == 3 && (info.photometric == "YBR_ICT" || info.photometric == "YBR_RCT")) return "RGB";
  return info.photometric;
}

// Bytes of every fragment (item 1..n) of the pixel sequence.
struct Fragment {
  const Uint8* data;
  Uint32 length;
  // Each fragment adds its 8-byte item header, as the offset table counts: fragments of 100 and
  // 200 bytes sit at 0, 108 and 316.
  Uint32 itemOffset;  // offset of its item header from the first fragment's
};

std::vector<Fragment> fragmentsOf(DcmPixelSequence& seq) {
  std::vector<Fragment> out;
  Uint32 offset = 0;
  // Item 0 is the offset table, so fragments start at item 1. The list stops at the first
  // unreadable item, so it may hold fewer than card() - 1 entries.
  for (unsigned long i = 1; i < seq.card(); ++i) {
    DcmPixelItem* item = nullptr;
    if (seq.getItem(item, i).bad() || !item) break;
    Uint8* data = nullptr;
    const Uint32 length = item->getLength();
    // A zero-length fragment is kept with null data.
    if (length > 0 && (item->getUint8Array(data).bad() || !data)) break;
    out.push_back({data, length, offset});
    offset += 8 + length;
  }
  return out;
}

std::vector<Uint32> offsetTableOf(DcmPixelSequence& seq) {
  std::vector<Uint32> out;
  DcmPixelItem* item = nullptr;
  Uint8* data = nullptr;
  if (seq.card() == 0 || seq.getItem(item, 0).bad() || !item || item->getLength() < 4 ||
      item->getUint8Array(data).bad() || !data)
    return out;
  // Entries are 4-byte little-endian values; a trailing remainder under 4 bytes is ignored, and an
  // empty table gives an empty vector.
  for (Uint32 i = 0; i + 4 <= item->getLength(); i += 4)
    out.push_back(Uint32(data[i]) | Uint32(data[i + 1]) << 8 | Uint32(data[i + 2]) << 16 | Uint32(data[i + 3]) << 24);
  return out;
}

// The fragments [first, last) that hold one frame.
std::pair<std::size_t, std::size_t> fragmentRange(const std::vector<Fragment>& fragments,
                                                  const std::vector<Uint32>& offsets, Uint32 frames, Uint32 frame) {
  const std::size_t n = fragments.size();
  // A single frame takes every fragment.
  if (frames <= 1) return {0, n};
  // With one entry per frame, frame f runs from the first fragment at or past its offset up to the
  // next frame's offset. With fragments at 0, 108 and 316 and offsets {0, 316}, frame 0 is [0, 2)
  // and frame 1 is [2, 3).
  if (offsets.size() == frames) {
    std::size_t first = n, last = n;
    const Uint32 begin = offsets[frame];
    const Uint32 end = frame + 1 < frames ? offsets[frame + 1] : UINT32_MAX;
    for (std::size_t i = 0; i < n; ++i) {
      if (first == n && fragments[i].itemOffset >= begin) first = i;
      if (fragments[i].itemOffset >= end) {
        last = i;
        break;
      }
    }
    // When no fragment reaches the frame's offset, first stays n and the range is empty.
    return {first, std::max(first, last)};
  }
  // Without a matching table, equal counts mean one fragment per frame.
  if (n == frames) return {frame, frame + 1};
  // No usable table: a frame ends with the fragment that ends with EOC.
  std::size_t first = 0;
  // Frames are walked from the first, each ending at a fragment that ends with FF D9. The loop
  // stops at the wanted frame or when the fragments run out.
  for (Uint32 f = 0;; ++f) {
    std::size_t last = first;
    while (last < n) {
      const Fragment& fr = fragments[last++];
      if (fr.length >= 2 && fr.data[fr.length - 2] == 0xFF && fr.data[fr.length - 1] == 0xD9) break;
    }
    if (f == frame || last >= n) return {first, last};
    first = last;
  }
}

// In-memory input stream for OpenJPEG.
struct MemoryStream {
  const Uint8* data;
  OPJ_SIZE_T size;
  OPJ_SIZE_T pos = 0;
};

OPJ_SIZE_T streamRead(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  // Returning (OPJ_SIZE_T)-1 is OpenJPEG's sign for end of stream; a read near the end returns
  // only what is left.
  if (s->pos >= s->size) return static_cast<OPJ_SIZE_T>(-1);
  const OPJ_SIZE_T n = std::min(count, s->size - s->pos);
  std::memcpy(buffer, s->data + s->pos, n);
  s->pos += n;
  return n;
}

OPJ_OFF_T streamSkip(OPJ_OFF_T count, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  // The skip is clamped to [0, size], and the distance actually moved is returned.
  const OPJ_OFF_T target = std::clamp<OPJ_OFF_T>(OPJ_OFF_T(s->pos) + count, 0, OPJ_OFF_T(s->size));
  const OPJ_OFF_T moved = target - OPJ_OFF_T(s->pos);
  s->pos = OPJ_SIZE_T(target);
  return moved;
}

OPJ_BOOL streamSeek(OPJ_OFF_T offset, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  // Seeking to exactly size is allowed; beyond it, or below zero, fails without moving.
  if (offset < 0 || OPJ_SIZE_T(offset) > s->size) return OPJ_FALSE;
  s->pos = OPJ_SIZE_T(offset);
  return OPJ_TRUE;
}

// OpenJPEG's messages are dropped; failure comes back through its return values.
void quietHandler(const char*, void*) {}

// The deleters let every early return below free the codec, stream and image.
struct CodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

// Decodes one JPEG 2000 code stream (raw or in a JP2 file) into out, which
// holds info.frameBytes() bytes, samples interleaved (planar configuration 0).
OFCondition decodeCodestream(const Uint8* data, std::size_t size, const ImageInfo& info, Uint8* out) {
  // At least 12 bytes are needed for the check of bytes 4 to 7, where a JP2 file's signature box
  // has "jP  ".
  if (size < 12) return kJ2KDecodeFailed;
  const bool jp2 = std::memcmp(data + 4, "jP  ", 4) == 0;
  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return kJ2KDecodeFailed;
  opj_set_info_handler(codec.get(), quietHandler, nullptr);
  opj_set_warning_handler(codec.get(), quietHandler, nullptr);
  opj_set_error_handler(codec.get(), quietHandler, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(codec.get(), &parameters)) return kJ2KDecodeFailed;
  // A code stream cut short (tiles missing) fails instead of decoding to
  // zeros where the tiles would be.
  if (!opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE)) return kJ2KDecodeFailed;

  // memory is declared before stream, so the stream is destroyed first and never reads a dead
  // object.
  MemoryStream memory{data, size};
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_default_create(OPJ_TRUE));
  if (!stream) return kJ2KDecodeFailed;
  opj_stream_set_user_data(stream.get(), &memory, nullptr);
  opj_stream_set_user_data_length(stream.get(), size);
  opj_stream_set_read_function(stream.get(), streamRead);
  opj_stream_set_skip_function(stream.get(), streamSkip);
  opj_stream_set_seek_function(stream.get(), streamSeek);

  opj_image_t* raw = nullptr;
  // On success the header read allocates the image, and image takes ownership of it.
  if (!opj_read_header(stream.get(), codec.get(), &raw)) return kJ2KDecodeFailed;
  std::unique_ptr<opj_image_t, ImageDeleter> image(raw);
  // The codestream states its own size: one that differs from the DICOM
  // header's is refused before openjpeg allocates for it.
  if (image->x1 < image->x0 || image->y1 < image->y0 || image->x1 - image->x0 != info.columns ||
      image->y1 - image->y0 != info.rows || image->numcomps < info.samples || image->numcomps > 4)
    return kJ2KBadImage;
  if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
    return kJ2KDecodeFailed;
  if (image->numcomps < info.samples) return kJ2KBadImage;
  for (Uint16 c = 0; c < info.samples; ++c) {
    const opj_image_comp_t& comp = image->comps[c];
    // Each copied component must be full size, so subsampled components are refused.
    if (!comp.data || comp.w != info.columns || comp.h != info.rows) return kJ2KBadImage;
  }

  const std::size_t pixels = std::size_t(info.rows) * info.columns;
  // Component c of pixel i goes to index i x samples + c: with 3 samples, pixel 2's second
  // component lands at 7. Each value keeps only the low bits of its width, so -1 at 16 bits is
  // stored as 0xFFFF.
  for (Uint16 c = 0; c < info.samples; ++c) {
    const OPJ_INT32* src = image->comps[c].data;
    switch (info.bitsAllocated) {
      case 8: {
        Uint8* dst = out;
        for (std::size_t i = 0; i < pixels; ++i) dst[i * info.samples + c] = static_cast<Uint8>(src[i]);
        break;
      }
      case 16: {
        // 16- and 32-bit samples are written in host order.
        auto* dst = reinterpret_cast<Uint16*>(out);
        for (std::size_t i = 0; i < pixels; ++i) dst[i * info.samples + c] = static_cast<Uint16>(src[i]);
        break;
      }
      default: {
        auto* dst = reinterpret_cast<Uint32*>(out);
        for (std::size_t i = 0; i < pixels; ++i) dst[i * info.samples + c] = static_cast<Uint32>(src[i]);
        break;
      }
    }
  }
  return EC_Normal;
}

OFCondition decodeOneFrame(DcmPixelSequence& seq, const ImageInfo& info, Uint32 frame, Uint8* out,
                           Uint32* nextFragment) {
  // The fragment list and offset table are rebuilt on every call, so a frame-by-frame decode walks
  // the sequence once per frame.
  const std::vector<Fragment> fragments = fragmentsOf(seq);
  const auto [first, last] = fragmentRange(fragments, offsetTableOf(seq), info.frames, frame);
  if (first >= last) return kJ2KDecodeFailed;
  // A frame in fragments [2, 3) reports item 4.
  if (nextFragment) *nextFragment = static_cast<Uint32>(last + 1);  // item numbers count the offset table
  // A single fragment is decoded in place; several are joined into one buffer first.
  if (last - first == 1) return decodeCodestream(fragments[first].data, fragments[first].length, info, out);
  std::vector<Uint8> joined;
  for (std::size_t i = first; i < last; ++i)
    joined.insert(joined.end(), fragments[i].data, fragments[i].data + fragments[i].length);
  return decodeCodestream(joined.data(), joined.size(), info, out);
}

}  // namespace

OFCondition OpenJpegDecoder::decode(const DcmRepresentationParameter*, DcmPixelSequence* pixSeq,
                                    DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter*,
                                    const DcmStack& objStack, OFBool&) const {
  if (!pixSeq) return EC_IllegalCall;
  DcmStack localStack(objStack);
  (void)localStack.pop();  // the pixel data element
  // Below the pixel data element on the stack lies the data set or item whose attributes describe
  // the image.
  DcmObject* parent = localStack.pop();
  if (!parent || (parent->ident() != EVR_dataset && parent->ident() != EVR_item)) return EC_InvalidTag;
  auto* item = static_cast<DcmItem*>(parent);
  ImageInfo info;
  if (OFCondition cond = readInfo(*item, info); cond.bad()) return cond;

  const std::size_t frameBytes = info.frameBytes();
  // The element is allocated in 16-bit words, so an odd byte count is rounded up: one 3 x 3 frame
  // at 8 bits is 9 bytes, stored as 5 words. 0xFFFFFFFE is the largest even length a 32-bit field
  // holds.
  std::size_t total = frameBytes * info.frames;
  if (total % 2) ++total;
  if (total > 0xFFFFFFFEu) return EC_ElemLengthExceeds32BitField;
  Uint16* words = nullptr;
  if (OFCondition cond = uncompressedPixelData.createUint16Array(static_cast<Uint32>(total / 2), words); cond.bad())
    return cond;
  auto* bytes = reinterpret_cast<Uint8*>(words);
  // Zero filling gives the pad byte a defined value.
  std::memset(bytes, 0, total);
  for (Uint32 f = 0; f < info.frames; ++f) {
    // Frames lie back to back at f x frameBytes, and the first frame that fails ends the whole
    // decode.
    if (OFCondition cond = decodeOneFrame(*pixSeq, info, f, bytes + f * frameBytes, nullptr); cond.bad()) return cond;
  }
  // 8-bit samples were written byte by byte in little-endian order; the
  // element holds 16-bit words in the host's order.
  if (info.bitsAllocated == 8) swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, words, Uint32(total), sizeof(Uint16));

  const OFString model = decompressedColorModelOf(info);
  // The item's colour attributes follow the decoded data: YBR_ICT becomes RGB, and multi-sample
  // images are marked interleaved.
  if (model != info.photometric) item->putAndInsertString(DCM_PhotometricInterpretation, model.c_str());
  if (info.samples > 1) item->putAndInsertUint16(DCM_PlanarConfiguration, 0);
  return EC_Normal;
}

OFCondition OpenJpegDecoder::decodeFrame(const DcmRepresentationParameter*, DcmPixelSequence* fromPixSeq,
                                         const DcmCodecParameter*, DcmItem* dataset, Uint32 frameNo,
                                         Uint32& startFragment, void* buffer, Uint32 bufSize,
                                         OFString& decompressedColorModel) const {
  // startFragment is only written, with the item after the decoded frame; its incoming value is
  // not read.
  if (!fromPixSeq || !dataset || !buffer) return EC_IllegalCall;
  ImageInfo info;
  if (OFCondition cond = readInfo(*dataset, info); cond.bad()) return cond;
  // frameNo counts from 0.
  if (frameNo >= info.frames) return EC_IllegalParameter;
  // The buffer must hold one whole frame.
  if (bufSize < info.frameBytes()) return EC_IllegalCall;
  if (OFCondition cond = decodeOneFrame(*fromPixSeq, info, frameNo, static_cast<Uint8*>(buffer), &startFragment);
      cond.bad())
    return cond;
  // The colour model is reported to the caller only; unlike decode, this leaves the data set
  // unchanged.
  decompressedColorModel = decompressedColorModelOf(info);
  return EC_Normal;
}

OFCondition OpenJpegDecoder::encode(const Uint16*, const Uint32, const DcmRepresentationParameter*,
                                    DcmPixelSequence*&, const DcmCodecParameter*, DcmStack&, OFBool&) const {
  // Encoding always fails.
  return kJ2KNoEncoder;
}

OFCondition OpenJpegDecoder::encode(const E_TransferSyntax, const DcmRepresentationParameter*, DcmPixelSequence*,
                                    const DcmRepresentationParameter*, DcmPixelSequence*&,
                                    const DcmCodecParameter*, DcmStack&, OFBool&) const {
  return kJ2KNoEncoder;
}

OFBool OpenJpegDecoder::canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const {
  // Only the two JPEG 2000 syntaxes named here can change coding, and only into a syntax that is
  // not encapsulated.
  const bool fromJ2K = oldRepType == EXS_JPEG2000LosslessOnly || oldRepType == EXS_JPEG2000;
  return fromJ2K && DcmXfer(newRepType).isNotEncapsulated();
}

OFCondition OpenJpegDecoder::determineDecompressedColorModel(const DcmRepresentationParameter*, DcmPixelSequence*,
                                                             const DcmCodecParameter*, DcmItem* dataset,
                                                             OFString& decompressedColorModel) const {
  if (!dataset) return EC_IllegalParameter;
  ImageInfo info;
  // Samples per Pixel stays 1 when absent, but a missing Photometric Interpretation is an error.
  dataset->findAndGetUint16(DCM_SamplesPerPixel, info.samples);
  if (OFCondition cond = dataset->findAndGetOFString(DCM_PhotometricInterpretation, info.photometric); cond.bad())
    return cond;
  decompressedColorModel = decompressedColorModelOf(info);
  return EC_Normal;
}

void registerOpenJpegDecoder() {
  // DCMTK keeps the pointers for the life of the process.
  static const OpenJpegDecoder codec;
  static const RepresentationParameter representation;
  static const Parameter parameter;
  DcmCodecList::registerCodec(&codec, &representation, &parameter);
}

}  // namespace import
