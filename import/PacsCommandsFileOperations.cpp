// The DICOM file operations of the command object: decoding into slice
// files, previews and the header pass of an import.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmimage/diregist.h>
#include <dcmtk/dcmimgle/dcmimage.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "import/Decoders.h"
#include "import/DicomValues.h"
#include "import/FrameChecks.h"
#include "import/HeaderScan.h"
#include "import/StackPlan.h"
#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "render/WindowMapping.h"

namespace pacs {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool writeWhole(const std::string& path, const void* data, std::size_t size) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  const bool written = std::fwrite(data, 1, size, file.get()) == size;
  return std::fclose(file.release()) == 0 && written;
}

std::string modalityOf(const std::string& dicomPath) {
  DcmFileFormat file;
  // The header only: values longer than this stay in the file.
  if (file.loadFile(dicomPath.c_str(), EXS_Unknown, EGL_noChange, 1024).bad()) return {};
  OFString modality;
  if (file.getDataset()->findAndGetOFString(DCM_Modality, modality).bad()) return {};
  return modality.c_str();
}

// The preview's window, in modality units: the viewer's first window
// (the image's own, else the CT default, else the data's percentiles).
std::optional<render::Window> previewWindow(const std::string& dicomPath, const import::FileHeader& header) {
  const import::HeaderValues& v = header.values;
  render::PixelFormat format;
  format.hasHeaderValues = true;
  format.isSigned = v.pixelRepresentation == 1;
  format.slope = (v.rescaleSlope == 0 || !std::isfinite(v.rescaleSlope)) ? 1.0 : v.rescaleSlope;
  format.intercept = std::isfinite(v.rescaleIntercept) ? v.rescaleIntercept : 0.0;
  if (v.windowCenter && v.windowWidth && std::isfinite(*v.windowCenter) && *v.windowWidth > 0)
    format.imageWindow = render::Window{*v.windowCenter, *v.windowWidth};
  format.isCT = modalityOf(dicomPath) == "CT";
  std::optional<render::SampleRange> range;
  if (!format.imageWindow && !format.isCT && !header.frames.empty()) {
    const auto& first = header.frames.front();
    std::vector<std::uint16_t> samples(std::size_t(first.rows) * std::size_t(first.columns));
    import::FrameDecoder decoder;
    if (decoder.decode(dicomPath, 0, first.rows, first.columns, samples.data()))
      range = render::percentileRange(samples, format.isSigned);
  }
  const render::InitialWindow first = render::initialWindow(format, range, render::Window{});
  if (first.source == render::WindowSource::Stored) return std::nullopt;
  return render::windowToModality(first.stored, format);
}

std::optional<platform::Image> renderThumbnail(const std::string& dicomPath, int width,
                                               const import::FileHeader& header) {
  // The first frame only, read on its own: a multi-frame object of hundreds
  // of frames is never loaded whole for a preview of its first.
  DicomImage image(dicomPath.c_str(), CIF_UsePartialAccessToPixelData, 0, 1);
  if (image.getStatus() != EIS_Normal) return std::nullopt;
  const std::unique_ptr<DicomImage> scaled(image.createScaledImage(static_cast<unsigned long>(width), 0UL, 0, 0));
  if (!scaled || scaled->getStatus() != EIS_Normal) return std::nullopt;
  if (const auto window = previewWindow(dicomPath, header)) {
    scaled->setWindow(window->center, window->width);
  } else {
    scaled->setMinMaxWindow();
  }
  const std::string bmpPath = dicomPath + ".bmp";
  if (!scaled->writeBMP(bmpPath.c_str(), 24, 0)) return std::nullopt;
  return platform::Image::fromFile(bmpPath);
}

}  // namespace

void PacsCommands::decompressDicomFile(const std::string& dicomPath, const std::string& slicePath) {
  // The header is checked before anything is allocated: absurd sizes,
  // colour, other sample sizes and short pixel data give no slice.
  const import::FileHeader header = import::scanFile(dicomPath, 0);
  bool written = false;
  if (!header.problem && !header.frames.empty()) {
    const auto& first = header.frames.front();
    std::vector<std::uint16_t> samples(std::size_t(first.rows) * std::size_t(first.columns));
    import::FrameDecoder decoder;
    written = decoder.decode(dicomPath, 0, first.rows, first.columns, samples.data()) &&
              writeWhole(slicePath, samples.data(), samples.size() * 2);
  }
  // A failed decode leaves no slice file, not even one from an earlier run.
  if (!written) platform::removeItem(slicePath);
}

std::optional<platform::Image> PacsCommands::generateThumbnailFrom(const std::string& dicomPath, int width) {
  import::registerDecoders();
  if (width <= 0) return std::nullopt;
  // DCMTK can throw on damaged input, and sizes its buffers by the header:
  // a file that fails the header checks gets no preview.
  try {
    const import::FileHeader header = import::scanFile(dicomPath, 0);
    if (header.problem || header.overstatesFrames) return std::nullopt;
    // The preview reads its frame through the toolkit's decoders: the same
    // checks of the compressed stream as the import's own decoding.
    if (import::compressedFrameProblem(dicomPath, 0)) return std::nullopt;
    return renderThumbnail(dicomPath, width, header);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void PacsCommands::getSeriesAndImageInfosFrom(const std::string& seriesFolder, model::Series& series) {
  // The same header pass and stack plan as the import: positions along the
  // slice normal, one size, finite values only.
  const std::string modality = series.seriesModality().value_or("");
  const auto images = series.images();
  std::vector<import::SliceCandidate> candidates;
  std::vector<import::HeaderValues> values;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string sop = images[i]->sopInstanceUID().value_or("");
    import::FileHeader header;
    header.problem = import::LeftOut::NotArrived;
    // UIDs come from the PACS and become file names: only real UIDs do.
    if (import::isValidModality(modality) && model::layout::isValidUID(sop))
      header = import::scanFile(seriesFolder + "/" + model::layout::dicomFileName(modality, sop), i);
    values.push_back(header.values);
    if (header.problem || header.frames.empty()) continue;
    candidates.push_back(header.frames.front());
  }
  const import::StackPlan plan = import::planStack(candidates);
  if (!plan.usable()) return;
  const auto normal = import::sliceNormal(plan.orientation);
  for (const auto& c : candidates) {
    // Every readable image gets its position, also one left out of the stack.
    const double position = c.position[0] * normal[0] + c.position[1] * normal[1] + c.position[2] * normal[2];
    images[c.source]->setSlicePosition(position);
    images[c.source]->setZPosition(static_cast<float>(position));
  }
  series.setImageAxialSizeX(plan.columns);
  series.setImageAxialSizeY(plan.rows);
  series.setImageAxialPixelSpacingX(static_cast<float>(plan.columnSpacing));
  series.setImageAxialPixelSpacingY(static_cast<float>(plan.rowSpacing));
  if (plan.sliceSpacing > 0) series.setImageAxialPixelSpacingZ(static_cast<float>(plan.sliceSpacing));
  const auto& v = values[candidates[*plan.slices.front().candidate].source];
  series.setImageBitsAllocated(v.bitsAllocated);
  series.setImageBitsStored(v.bitsStored);
}

}  // namespace pacs
