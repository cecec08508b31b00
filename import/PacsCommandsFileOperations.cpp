// The DICOM file operations of the command object: decoding into slice
// files, previews and the header pass of an import.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmimage/diregist.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "import/Decoders.h"
#include "import/DicomValues.h"
#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace pacs {
namespace {

// Large values (the pixel data) stay in the file until they are accessed.
constexpr Uint32 kMaxReadLength = 4096;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool writeWhole(const std::string& path, const void* data, std::size_t size) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  const bool written = std::fwrite(data, 1, size, file.get()) == size;
  return std::fclose(file.release()) == 0 && written;
}

// Writes the first frame of the data set's pixel data as 16-bit samples.
// False when the data set has no decodable pixel data of the stated size.
bool writeSlice(DcmDataset& dataset, const std::string& slicePath) {
  Uint16 columns = 0, rows = 0, bitsAllocated = 8, pixelRepresentation = 0;
  if (dataset.findAndGetUint16(DCM_Columns, columns).bad() || dataset.findAndGetUint16(DCM_Rows, rows).bad() ||
      columns == 0 || rows == 0)
    return false;
  if (dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad()) bitsAllocated = 8;
  dataset.findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation);
  const std::size_t samples = std::size_t(columns) * rows;

  if (bitsAllocated == 8) {
    // A slice file always holds 16-bit samples: widen (sign-extending
    // signed data) so the stacks built from it stay well-formed.
    const Uint8* bytes = nullptr;
    unsigned long count = 0;
    if (dataset.findAndGetUint8Array(DCM_PixelData, bytes, &count).bad() || !bytes || count < samples) return false;
    std::vector<Uint16> wide(samples);
    for (std::size_t i = 0; i < samples; ++i)
      wide[i] = pixelRepresentation ? Uint16(Sint16(Sint8(bytes[i]))) : Uint16(bytes[i]);
    return writeWhole(slicePath, wide.data(), samples * 2);
  }
  const Uint16* words = nullptr;
  unsigned long count = 0;  // in 16-bit words
  if (dataset.findAndGetUint16Array(DCM_PixelData, words, &count).bad() || !words) return false;
  const std::size_t bytes = samples * (bitsAllocated / 8);
  // Never read past the element: a short pixel data gives no slice.
  if (bytes == 0 || std::size_t(count) * 2 < bytes) return false;
  return writeWhole(slicePath, words, bytes);
}

}  // namespace

void PacsCommands::decompressDicomFile(const std::string& dicomPath, const std::string& slicePath) {
  DcmFileFormat file;
  file.loadFile(dicomPath.c_str(), EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_autoDetect);
  DcmDataset* dataset = file.getDataset();
  bool written = false;
  if (dataset) {
    import::registerDecoders();
    // The outcome shows in the pixel data read below.
    dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    written = writeSlice(*dataset, slicePath);
  }
  // A failed decode leaves no slice file, not even one from an earlier run.
  if (!written) platform::removeItem(slicePath);
}

std::optional<platform::Image> PacsCommands::generateThumbnailFrom(const std::string& dicomPath, int width) {
  import::registerDecoders();
  if (width <= 0) return std::nullopt;
  DicomImage image(dicomPath.c_str(), 0, 0, 0);
  if (image.getStatus() != EIS_Normal) return std::nullopt;
  const std::unique_ptr<DicomImage> scaled(image.createScaledImage(static_cast<unsigned long>(width), 0UL, 0, 0));
  if (!scaled || scaled->getStatus() != EIS_Normal) return std::nullopt;
  const std::string bmpPath = dicomPath + ".bmp";
  if (!scaled->writeBMP(bmpPath.c_str(), 24, 0)) return std::nullopt;
  return platform::Image::fromFile(bmpPath);
}

void PacsCommands::getSeriesAndImageInfosFrom(const std::string& seriesFolder, model::Series& series) {
  float zMin = std::numeric_limits<float>::max();
  float zMax = -zMin;
  const std::string modality = series.seriesModality().value_or("");
  const auto images = series.images();
  for (const auto& image : images) {
    const std::string sop = image->sopInstanceUID().value_or("");
    // UIDs come from the PACS and become file names: only real UIDs do.
    if (!import::isValidModality(modality) || !model::layout::isValidUID(sop)) continue;
    const std::string path = seriesFolder + "/" + model::layout::dicomFileName(modality, sop);
    DcmFileFormat file;
    file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_autoDetect);
    DcmDataset* dataset = file.getDataset();
    if (!dataset || dataset->card() == 0) continue;

    OFString text;
    if (dataset->findAndGetOFStringArray(DCM_PixelSpacing, text).good()) {
      // Row spacing first, then column spacing; fewer values leave both.
      if (const auto values = import::splitValues(text.c_str()); values.size() >= 2) {
        series.setImageAxialPixelSpacingY(static_cast<float>(import::decimalValue(values[0])));
        series.setImageAxialPixelSpacingX(static_cast<float>(import::decimalValue(values[1])));
      }
    }
    if (dataset->findAndGetOFStringArray(DCM_ImagePositionPatient, text).good()) {
      if (const auto values = import::splitValues(text.c_str()); values.size() >= 3) {
        const float z = static_cast<float>(import::decimalValue(values[2]));
        image->setZPosition(z);
        zMin = std::min(zMin, z);
        zMax = std::max(zMax, z);
      }
    }
    Uint16 value = 0;
    if (dataset->findAndGetUint16(DCM_Columns, value).good()) series.setImageAxialSizeX(value);
    if (dataset->findAndGetUint16(DCM_Rows, value).good()) series.setImageAxialSizeY(value);
    if (dataset->findAndGetUint16(DCM_BitsAllocated, value).good()) series.setImageBitsAllocated(value);
    if (dataset->findAndGetUint16(DCM_BitsStored, value).good()) series.setImageBitsStored(value);
  }
  // Mean slice distance. With fewer than two images, or no position read,
  // there is none: the attribute keeps its value instead of becoming NaN.
  const auto n = static_cast<float>(images.size());
  if (images.size() >= 2 && zMin <= zMax) series.setImageAxialPixelSpacingZ((zMax - zMin) / (n - 1.0f));
}

}  // namespace pacs
