#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class DcmDataset;

namespace import {

struct FileHeader;

// Checks of compressed frames against their header, made before any decoder
// sees the bytes: the toolkit's decoders trust the stream (an RLE segment
// offset past the fragment reads past the end, a short stream is filled with
// copies, a JPEG frame of another size is decoded into a corner). Each gives
// why the frame would not decode to exactly Rows x Columns, or none.

// One RLE frame (its one fragment): a whole 64-byte header, as many
// segments as bytes per pixel, offsets that start after the header, rise and
// stay inside the fragment, and every segment giving rows x columns bytes.
std::optional<std::string> rleFrameProblem(const std::uint8_t* data, std::size_t size, int rows, int columns,
                                           int segments);

// The first fragment of a JPEG, JPEG lossless or JPEG-LS frame: its frame
// header (SOF) states rows x columns and one component.
std::optional<std::string> jpegFrameProblem(const std::uint8_t* data, std::size_t size, int rows, int columns);

// The frame (0-based) of a data set, by its transfer syntax; none for
// uncompressed data and syntaxes whose own decoder checks the size.
std::optional<std::string> compressedFrameProblem(DcmDataset& dataset, int frame);

// The same for a file, its header loaded with the pixel data left in the
// file; a file that cannot be loaded has a problem.
std::optional<std::string> compressedFrameProblem(const std::string& path, int frame);

// Leaves out (FrameMismatch) every frame of a compressed file's header whose
// stream does not match it, the file loaded once; uncompressed files are
// already checked by the header scan.
void markMismatchedFrames(const std::string& path, FileHeader& header);

// scanFile and markMismatchedFrames with the file loaded once.
FileHeader scanCheckedFile(const std::string& path, std::size_t source, std::optional<double> fallbackZ = std::nullopt);

}  // namespace import
