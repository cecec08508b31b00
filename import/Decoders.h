#pragma once
#include <cstdint>
#include <memory>
#include <string>

class DcmDataset;
class DcmFileCache;
class DcmFileFormat;

namespace import {

// Reading a header, values longer than this (the pixel data above all) stay
// in the file until they are asked for.
inline constexpr unsigned kHeaderValueLimit = 4096;

// Where a sample's stored value sits in its word (Bits Stored, High Bit,
// Pixel Representation): the bits outside it may hold overlays or noise.
struct SampleBits {
  int bitsStored = 16;
  int highBit = 15;
  bool pixelSigned = false;
};

// The bits of a header as one reads them: values that cannot be (a High Bit
// below Bits Stored - 1 or beyond the word) fall back to the usual layout,
// the value in the lowest bits.
SampleBits sampleBitsOf(int bitsAllocated, int bitsStored, int highBit, bool pixelSigned);

// Leaves each sample its stored value alone: shifted down from High Bit,
// masked to Bits Stored and, for signed data, sign-extended from bit Bits
// Stored - 1 into the 16-bit word.
void keepStoredBits(std::uint16_t* samples, std::size_t count, const SampleBits& bits);

// Where the samples of an uncompressed little-endian 16-bit single-frame
// file lie: one read gives the whole slice, without parsing the file again.
struct RawSamples {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  SampleBits bits;
};

// Reads rows x columns samples from where the header scan found them, each
// left its stored value (keepStoredBits). False
// (out unspecified) when the file no longer holds them there.
bool readRawSamples(const std::string& path, const RawSamples& where, int rows, int columns, std::uint16_t* out);

// Registers every decoder the import needs with DCMTK, once per process and
// safely from any thread: RLE, JPEG (all processes), JPEG-LS and JPEG 2000.
void registerDecoders();

// Decodes frames of DICOM files into 16-bit samples (8-bit sources widened,
// signed ones sign-extended). A multi-frame object stays open between
// calls, and each of its frames is read (and decompressed) on its own, so
// memory stays one frame whatever the number of frames.
class FrameDecoder {
 public:
  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Fills out with rows x columns samples of the 0-based frame. False (out
  // untouched) when the file cannot be decoded to exactly that size.
  bool decode(const std::string& path, int frame, int rows, int columns, std::uint16_t* out);

 private:
  bool decodeFrame(const std::string& path, int frame, int rows, int columns, std::uint16_t* out);
  bool open(const std::string& path);
  bool decodeOneFrame(DcmDataset& dataset, int frame, std::size_t samples, int bitsAllocated, std::uint16_t* out);
  bool decodeWhole(DcmDataset& dataset, int frame, std::size_t samples, int bitsAllocated, std::uint16_t* out);
  void close();

  std::string path_;
  std::unique_ptr<DcmFileFormat> file_;
  std::unique_ptr<DcmFileCache> cache_;
  long frames_ = 1;
  bool decompressed_ = false;
};

}  // namespace import
