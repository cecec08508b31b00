#pragma once
#include <cstdint>
#include <memory>
#include <string>

class DcmFileFormat;

namespace import {

// Registers every decoder the import needs with DCMTK, once per process and
// safely from any thread: RLE, JPEG (all processes), JPEG-LS and JPEG 2000.
void registerDecoders();

// Decodes frames of DICOM files into 16-bit samples (8-bit sources widened,
// signed ones sign-extended). Keeps the last multi-frame object loaded, so
// its frames, in whatever order they are asked for, are decoded from one
// load.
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
  bool load(const std::string& path);

  std::string path_;
  std::unique_ptr<DcmFileFormat> file_;
  bool decoded_ = false;
};

}  // namespace import
