/*
 * Reads the header of a DICOM data set whose pixel data stays in the file into a FileHeader:
 * display values, file-level pixel checks, then one SliceCandidate per frame with its geometry and
 * volume keys. Each per-frame value is looked up through FrameValues: the frame's own functional
 * group, then the shared group, then the top level. scanDataset runs checkPixels before building
 * any candidate, because the frame count, rows and columns come from it. scanLoadedFile adds where
 * raw samples lie, and scanFile loads the file and turns a load failure or a thrown exception into
 * Unreadable.
 */
#include "import/HeaderScan.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "import/DicomValues.h"
#include "import/LossyCompression.h"
#include "import/ReadingOptions.h"
#include "import/Mosaic.h"
#include "import/PrivateTags.h"

namespace import {
namespace {

// Only the first of several values counts, so "3\4" gives 3. A value that does not parse or lies
// outside the 32-bit signed range gives none, and the cast truncates any fraction toward zero.
std::optional<long> integerOf(DcmItem& item, const DcmTagKey& tag) {
  const auto text = textOf(item, tag);
  if (!text) return std::nullopt;
  const auto value = strictDecimal(splitValues(*text).front());
  if (!value || *value < -2147483648.0 || *value > 2147483647.0) return std::nullopt;
  return long(*value);
}

// A null parent, a missing sequence or an index past its items all give null, so calls can be
// chained without checks in between.
DcmItem* itemOf(DcmItem* parent, const DcmTagKey& sequence, int index = 0) {
  DcmItem* item = nullptr;
  if (!parent || parent->findAndGetSequenceItem(sequence, item, index).bad()) return nullptr;
  return item;
}

// Where a value of a multi-frame object lies: the frame's own functional
// group, else the shared one, else the top level.
class FrameValues {
 public:
  // For a single-frame object both group pointers stay null, so every lookup falls through to the
  // top level. A frame index past the per-frame items also leaves perFrame_ null, and such a frame
  // reads the shared group.
  FrameValues(DcmDataset& dataset, int frame, bool multiFrame) : dataset_(dataset) {
    if (multiFrame) {
      perFrame_ = itemOf(&dataset, DCM_PerFrameFunctionalGroupsSequence, frame);
      shared_ = itemOf(&dataset, DCM_SharedFunctionalGroupsSequence);
    }
  }
  // The text of tag inside the functional group macro sequence.
  std::optional<std::string> text(const DcmTagKey& macro, const DcmTagKey& tag) const {
    // The frame's own group comes first, so its values override shared ones. A group whose macro
    // holds the tag with no readable text is passed over as well.
    for (DcmItem* group : {perFrame_, shared_}) {
      if (DcmItem* item = itemOf(group, macro))
        if (auto value = textOf(*item, tag)) return value;
    }
    // The top level is read for the tag itself, outside any macro.
    return textOf(dataset_, tag);
  }
  // The item of a functional group macro: the frame's own, else the shared one.
  DcmItem* group(const DcmTagKey& macro) const {
    // Unlike text and integer, there is no top-level fallback here, so null means neither group
    // holds the macro.
    for (DcmItem* g : {perFrame_, shared_})
      if (DcmItem* item = itemOf(g, macro)) return item;
    return nullptr;
  }
  DcmDataset& dataset() const { return dataset_; }
  std::optional<long> integer(const DcmTagKey& macro, const DcmTagKey& tag) const {
    // A value that is present but not an integer in one group falls through to the next place, not
    // to none.
    for (DcmItem* group : {perFrame_, shared_}) {
      if (DcmItem* item = itemOf(group, macro))
        if (auto value = integerOf(*item, tag)) return value;
    }
    return integerOf(dataset_, tag);
  }

 private:
  // A reference: a FrameValues must not outlive the data set it reads.
  DcmDataset& dataset_;
  DcmItem* perFrame_ = nullptr;
  DcmItem* shared_ = nullptr;
};

// Defaults for absent tags: 8 bits allocated, bits stored equal to bits allocated, representation
// 0 and high bit -1. Rescale and window values come from the frame passed in, which scanDataset
// makes for frame 0.
HeaderValues readValues(DcmDataset& dataset, const FrameValues& first) {
  HeaderValues v;
  Uint16 value = 0;
  v.bitsAllocated = dataset.findAndGetUint16(DCM_BitsAllocated, value).good() ? value : 8;
  v.bitsStored = dataset.findAndGetUint16(DCM_BitsStored, value).good() ? value : v.bitsAllocated;
  v.pixelRepresentation = dataset.findAndGetUint16(DCM_PixelRepresentation, value).good() ? value : 0;
  v.highBit = dataset.findAndGetUint16(DCM_HighBit, value).good() ? value : -1;
  v.lossyCompressed = isLossyCompressed(dataset);
  const auto first_ = [](const std::optional<std::string>& text) -> std::optional<double> {
    return text ? strictDecimal(splitValues(*text).front()) : std::nullopt;
  };
  // A zero slope would map every sample to the intercept, so it is ignored and the slope stays 1.
  if (auto slope = first_(first.text(DCM_PixelValueTransformationSequence, DCM_RescaleSlope)); slope && *slope != 0)
    v.rescaleSlope = *slope;
  if (auto intercept = first_(first.text(DCM_PixelValueTransformationSequence, DCM_RescaleIntercept)))
    v.rescaleIntercept = *intercept;
  v.photometricInterpretation = textOf(dataset, DCM_PhotometricInterpretation).value_or("");
  v.frameOfReferenceUID = textOf(dataset, DCM_FrameOfReferenceUID).value_or("");
  const auto center = first_(first.text(DCM_FrameVOILUTSequence, DCM_WindowCenter));
  const auto width = first_(first.text(DCM_FrameVOILUTSequence, DCM_WindowWidth));
  // The window is kept only as a pair with a positive width. A centre without a width, or a width
  // of 0, leaves both empty.
  if (center && width && *width > 0) {
    v.windowCenter = center;
    v.windowWidth = width;
  }
  v.seriesNumber = textOf(dataset, DCM_SeriesNumber).value_or("");
  v.seriesDate = textOf(dataset, DCM_SeriesDate).value_or("");
  v.seriesTime = textOf(dataset, DCM_SeriesTime).value_or("");
  return v;
}

// The file-level checks: an object we can decode into 16-bit grey slices.
std::optional<LeftOut> checkPixels(DcmDataset& dataset, const HeaderValues& values, int& frames, int& rows,
                                   int& columns) {
  // rows, columns and frames are set as the checks go, but they mean something only when none is
  // returned. The checks run in this order: no pixel data, more than one sample, bit sizes, image
  // size, frame count.
  DcmElement* pixels = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, pixels).bad() || !pixels) return LeftOut::NotAnImage;
  Uint16 value = 0;
  // An absent Samples per Pixel is taken as one sample.
  if (dataset.findAndGetUint16(DCM_SamplesPerPixel, value).good() && value != 1) return LeftOut::Colour;
  if (values.bitsAllocated != 8 && values.bitsAllocated != 16) return LeftOut::SampleSize;
  if (values.bitsStored < 1 || values.bitsStored > values.bitsAllocated) return LeftOut::SampleSize;
  rows = dataset.findAndGetUint16(DCM_Rows, value).good() ? value : 0;
  columns = dataset.findAndGetUint16(DCM_Columns, value).good() ? value : 0;
  if (rows <= 0 || columns <= 0 || rows > kMaxImageSide || columns > kMaxImageSide) return LeftOut::ImageSize;
  // A missing Number of Frames counts as one, and zero or a negative count is Unreadable. The
  // count taken is clamped to kMaxFrames, while stated keeps the header's figure for the length
  // check.
  const long stated = integerOf(dataset, DCM_NumberOfFrames).value_or(1);
  if (stated < 1) return LeftOut::Unreadable;
  frames = int(std::min<long>(stated, kMaxFrames));

  const E_TransferSyntax xfer = dataset.getOriginalXfer();
  // Example: 10 frames stated and 7 items (offset table plus 6 fragments) give 6 frames. More
  // fragments than frames keeps the stated count.
  if (DcmXfer(xfer).isEncapsulated()) {
    // Each frame needs at least one fragment (the first item is the offset table).
    DcmPixelSequence* sequence = nullptr;
    auto* data = static_cast<DcmPixelData*>(pixels);
    if (data->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || !sequence) return LeftOut::Unreadable;
    const long fragments = long(sequence->card()) - 1;
    if (fragments < 1) return LeftOut::Unreadable;
    frames = int(std::min<long>(frames, fragments));
  } else {
    // 64-bit arithmetic keeps rows x columns x bytes x stated from overflowing, even at
    // kMaxImageSide squared times a 32-bit frame count.
    const std::uint64_t frameBytes = std::uint64_t(rows) * std::uint64_t(columns) * std::uint64_t(values.bitsAllocated / 8);
    const std::uint64_t length = pixels->getLength();
    if (length < frameBytes) return LeftOut::ImageSize;
    // Exactly the frames the header states, and at most the pad byte of an
    // odd length: anything else is read with a shape it does not have.
    const std::uint64_t expected = frameBytes * std::uint64_t(stated);
    // Example: 3 x 3 8-bit samples in one frame expect 9 bytes, so a length of 9 or 10 passes. 512
    // x 512 16-bit samples in 3 frames need exactly 1572864 bytes.
    if (length != expected && length != expected + (expected % 2)) return LeftOut::FrameMismatch;
    frames = int(std::min<std::uint64_t>(std::uint64_t(frames), length / frameBytes));
  }
  return std::nullopt;
}

// What geometry a scanner can state, checked on the values as the library
// stores them (single precision): a double such as 1e300 or 1e-46 is
// finite, but stores as infinity or zero.
constexpr double kMinSpacing = 1e-3, kMaxSpacing = 1e4;  // mm
// Positions are limited to this many millimetres from the origin, in each coordinate.
constexpr double kMaxPosition = 1e6;                     // mm from the origin
// Each orientation vector's length must lie between 0.95 and 1.05.
constexpr double kUnitTolerance = 0.05;                  // of an orientation vector's length

// 1e300 becomes infinity as a float and is rejected. 1e-46 becomes 0.0f and is rejected, while an
// exact 0 is kept.
bool storable(double value) {
  const float stored = static_cast<float>(value);
  return std::isfinite(stored) && (value == 0 || stored != 0.0f);
}

bool usableSpacing(double spacing) { return storable(spacing) && spacing >= kMinSpacing && spacing <= kMaxSpacing; }

bool usablePosition(double coordinate) { return storable(coordinate) && std::fabs(coordinate) <= kMaxPosition; }

// Two unit vectors (within the tolerance) that are not collinear.
bool usableOrientation(const std::array<double, 6>& o) {
  // All six cosines must survive single precision before their lengths are taken.
  for (const double v : o)
    if (!storable(v)) return false;
  const auto unit = [&](int at) {
    const double length = std::sqrt(o[at] * o[at] + o[at + 1] * o[at + 1] + o[at + 2] * o[at + 2]);
    return std::fabs(length - 1) <= kUnitTolerance;
  };
  const auto n = sliceNormal(o);
  // The squared length of sliceNormal must be at least 0.25, that is a length of 0.5. Nearly
  // collinear row and column vectors fail.
  return unit(0) && unit(3) && n[0] * n[0] + n[1] * n[1] + n[2] * n[2] >= 0.25;
}

// Position, orientation and spacing of one frame; Geometry when a stated
// value is not usable. False when the frame states no position (it takes
// fallbackZ).
bool readGeometry(const FrameValues& values, SliceCandidate& c, std::optional<double> fallbackZ) {
  // A Geometry problem returns true: the frame did state a value, it is just unusable. The first
  // bad value stops the reading, so later values keep their defaults. Absent orientation or
  // spacing keeps the candidate's defaults.
  bool stated = true;
  if (const auto text = values.text(DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient)) {
    const auto cosines = strictDecimals(*text, 6);
    if (!cosines) {
      c.problem = LeftOut::Geometry;
      return true;
    }
    std::copy(cosines->begin(), cosines->end(), c.orientation.begin());
    if (!usableOrientation(c.orientation)) {
      c.problem = LeftOut::Geometry;
      return true;
    }
  }
  if (const auto text = values.text(DCM_PlanePositionSequence, DCM_ImagePositionPatient)) {
    const auto position = strictDecimals(*text, 3);
    if (!position || !std::all_of(position->begin(), position->end(), usablePosition)) {
      c.problem = LeftOut::Geometry;
      return true;
    }
    std::copy(position->begin(), position->end(), c.position.begin());
  } else if (const auto location = values.text(DCM_PlanePositionSequence, DCM_SliceLocation)) {
    const auto z = strictDecimal(*location);
    if (!z || !usablePosition(*z)) {
      c.problem = LeftOut::Geometry;
      return true;
    }
    c.position = {0, 0, *z};
  } else {
    // Without fallbackZ the frame sits at z 0.
    c.position = {0, 0, fallbackZ.value_or(0)};
    stated = false;
  }
  if (const auto text = values.text(DCM_PixelMeasuresSequence, DCM_PixelSpacing)) {
    const auto spacing = strictDecimals(*text, 2);
    if (!spacing || !usableSpacing((*spacing)[0]) || !usableSpacing((*spacing)[1])) {
      c.problem = LeftOut::Geometry;
      return true;
    }
    // The first value is the spacing between rows, the second the spacing between columns.
    c.rowSpacing = (*spacing)[0];
    c.columnSpacing = (*spacing)[1];
  }
  return stated;
}

// ------------------------------------------------------------ volume keys

std::optional<double> decimalOf(const std::optional<std::string>& text) {
  // The first of several values, as in integerOf, but without a range limit.
  return text ? strictDecimal(splitValues(*text).front()) : std::nullopt;
}

// None when the text is absent or does not give three decimals.
std::optional<std::array<double, 3>> vectorOf(const std::optional<std::string>& text) {
  const auto values = text ? strictDecimals(*text, 3) : std::nullopt;
  if (!values) return std::nullopt;
  return std::array<double, 3>{(*values)[0], (*values)[1], (*values)[2]};
}

// The b-value and gradient the makers write where the standard ones are absent.
void readPrivateDiffusion(DcmDataset& dataset, VolumeKeys& keys) {
  // The three private places are tried in order, and the first that parses wins. A gradient comes
  // from the first place only, together with its b-value.
  if (!keys.bValue) {
    if (auto b = decimalOf(privateValue(dataset, 0x0019, "SIEMENS MR HEADER", 0x0C, PrivateForm::Text))) {
      keys.bValue = b;
      if (!keys.gradient)
        keys.gradient = vectorOf(privateValue(dataset, 0x0019, "SIEMENS MR HEADER", 0x0E, PrivateForm::Float64));
    } else if (auto philips = decimalOf(privateValue(dataset, 0x2001, "Philips Imaging DD 001", 0x03, PrivateForm::Float32))) {
      // This b-value brings no gradient of its own. The three-element read below may supply one.
      keys.bValue = philips;
    } else if (auto ge = decimalOf(privateValue(dataset, 0x0043, "GEMS_PARM_01", 0x39, PrivateForm::Text))) {
      // GE adds 10^9 to the b-value (a flag of its own): the b-value is the rest.
      keys.bValue = *ge >= 1e5 ? std::fmod(*ge, 1e5) : *ge;
    }
  }
  // Runs whenever a b-value was found without a gradient, whichever place gave it. All three
  // elements must parse, so a partial vector is dropped.
  if (keys.bValue && !keys.gradient) {
    std::array<double, 3> g{};
    bool all = true;
    for (int i = 0; i < 3; ++i) {
      const auto v = decimalOf(privateValue(dataset, 0x2005, "Philips MR Imaging DD 001", Uint16(0xB0 + i), PrivateForm::Float32));
      all = all && v;
      if (v) g[std::size_t(i)] = *v;
    }
    if (all) keys.gradient = g;
  }
}

// Everything that may tell the volumes of a 4-D series apart, for one frame.
VolumeKeys readVolumeKeys(const FrameValues& values) {
  // Every key stays none when absent. Which ones differ between frames is decided by the caller.
  VolumeKeys keys;
  // Entries that are not decimals are skipped, so the remaining indices move up. Fractions are
  // truncated by the cast.
  if (const auto text = values.text(DCM_FrameContentSequence, DCM_DimensionIndexValues))
    for (const std::string& v : splitValues(*text))
      if (const auto n = strictDecimal(v)) keys.dimensionIndex.push_back(long(*n));
  keys.bValue = decimalOf(values.text(DCM_MRDiffusionSequence, DCM_DiffusionBValue));
  if (DcmItem* diffusion = values.group(DCM_MRDiffusionSequence))
    if (DcmItem* direction = itemOf(diffusion, DCM_DiffusionGradientDirectionSequence))
      keys.gradient = vectorOf(textOf(*direction, DCM_DiffusionGradientOrientation));
  // The gradient from the diffusion group wins, and the top-level Diffusion Gradient Orientation
  // is used only without it.
  if (!keys.gradient) keys.gradient = vectorOf(textOf(values.dataset(), DCM_DiffusionGradientOrientation));
  // The top-level Temporal Position Identifier comes before the frame content's Temporal Position
  // Index.
  keys.temporalPosition = integerOf(values.dataset(), DCM_TemporalPositionIdentifier);
  if (!keys.temporalPosition) keys.temporalPosition = values.integer(DCM_FrameContentSequence, DCM_TemporalPositionIndex);
  keys.triggerTime = decimalOf(values.text(DCM_CardiacSynchronizationSequence, DCM_TriggerTime));
  keys.echoNumber = integerOf(values.dataset(), DCM_EchoNumbers);
  // The effective echo time of the frame's group wins over the top-level Echo Time.
  keys.echoTime = decimalOf(values.text(DCM_MREchoSequence, DCM_EffectiveEchoTime));
  if (!keys.echoTime) keys.echoTime = decimalOf(textOf(values.dataset(), DCM_EchoTime));
  keys.stackID = values.text(DCM_FrameContentSequence, DCM_StackID);
  keys.acquisitionNumber = integerOf(values.dataset(), DCM_AcquisitionNumber);
  return keys;
}

// Where a usable single frame of uncompressed little-endian 16-bit samples
// lies in the file, as the toolkit found it while leaving the value there.
std::optional<RawSamples> rawSamplesOf(DcmDataset& dataset, const FileHeader& header) {
  // Only a clean, single-frame, 16-bit object with exactly one candidate qualifies. A mosaic split
  // into tiles has several candidates and fails here.
  if (header.problem || header.multiFrame || header.frames.size() != 1 || header.values.bitsAllocated != 16)
    return std::nullopt;
  const DcmXfer xfer(dataset.getOriginalXfer());
  // Samples must be uncompressed, little-endian and not deflated, so the bytes in the file are the
  // samples as they stand.
  if (xfer.isEncapsulated() || xfer.isBigEndian() || xfer.getStreamCompression() != ESC_none) return std::nullopt;
  DcmElement* pixels = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, pixels).bad() || !pixels) return std::nullopt;
  const auto* factory = pixels->getInputStream();
  // Only a value left in a file stream has a file offset, and that offset is where the samples
  // start.
  if (!factory || factory->ident() != DFT_DcmInputFileStreamFactory) return std::nullopt;
  const auto& fileFactory = static_cast<const DcmInputFileStreamFactory&>(*factory);
  const SliceCandidate& frame = header.frames.front();
  // Example: 512 x 512 gives 524288 bytes. Pixel data shorter than that gives none.
  const std::uint64_t bytes = std::uint64_t(frame.rows) * std::uint64_t(frame.columns) * 2;
  if (fileFactory.getOffset() < 0 || pixels->getLength() < bytes) return std::nullopt;
  const HeaderValues& v = header.values;
  return RawSamples{std::uint64_t(fileFactory.getOffset()), bytes,
                    sampleBitsOf(v.bitsAllocated, v.bitsStored, v.highBit, v.pixelRepresentation == 1)};
}

}  // namespace

// The empty data set check comes first, so the functions below never read an empty object.
FileHeader scanDataset(DcmDataset& dataset, std::size_t source, std::optional<double> fallbackZ) {
  FileHeader header;
  if (dataset.card() == 0) {
    header.problem = LeftOut::Unreadable;
    return header;
  }
  const long stated = integerOf(dataset, DCM_NumberOfFrames).value_or(1);
  // A per-frame group marks an object as multi-frame even when it states a single frame.
  header.multiFrame = stated > 1 || dataset.tagExists(DCM_PerFrameFunctionalGroupsSequence);
  header.values = readValues(dataset, FrameValues(dataset, 0, header.multiFrame));
  int frames = 1, rows = 0, columns = 0;
  header.problem = checkPixels(dataset, header.values, frames, rows, columns);
  if (header.problem) return header;
  header.encapsulated = DcmXfer(dataset.getOriginalXfer()).isEncapsulated();
  // Example: 10 stated frames with 6 fragments sets this flag, and only 6 candidates are made.
  header.overstatesFrames = stated > frames;

  // Instance, echo and acquisition numbers are read once at the top level and given to every
  // candidate.
  const long instance = integerOf(dataset, DCM_InstanceNumber).value_or(0);
  const auto echo = integerOf(dataset, DCM_EchoNumbers);
  const auto acquisition = integerOf(dataset, DCM_AcquisitionNumber);
  header.frames.reserve(std::size_t(frames));
  // The makers' private diffusion values, once per file (they are never per frame).
  VolumeKeys privateDiffusion;
  readPrivateDiffusion(dataset, privateDiffusion);
  for (int f = 0; f < frames; ++f) {
    const FrameValues values(dataset, f, header.multiFrame);
    SliceCandidate c;
    c.source = source;
    c.frame = f;
    c.rows = rows;
    c.columns = columns;
    c.instanceNumber = instance;
    c.echoNumber = echo;
    c.acquisitionNumber = acquisition;
    c.temporalPositionIndex = values.integer(DCM_FrameContentSequence, DCM_TemporalPositionIndex);
    // A single frame without a position marks the whole file as not stating positions.
    if (!readGeometry(values, c, fallbackZ)) {
      header.positionsStated = false;
      c.positionStated = false;
    }
    c.keys = readVolumeKeys(values);
    // The private values fill only frames that have no standard b-value. A standard gradient is
    // kept even then.
    if (!c.keys.bValue) {
      c.keys.bValue = privateDiffusion.bValue;
      if (!c.keys.gradient) c.keys.gradient = privateDiffusion.gradient;
    }
    header.frames.push_back(c);
  }
  // A mosaic's one image holds many slices: one candidate per tile.
  if (!header.multiFrame && header.frames.size() == 1 && !header.frames.front().problem)
    if (auto tiles = unpackMosaic(dataset, header.frames.front()); !tiles.empty()) header.frames = std::move(tiles);
  return header;
}

// rawSamples is set only here, because it needs the loaded file's stream. scanDataset alone leaves
// it empty.
FileHeader scanLoadedFile(DcmFileFormat& file, std::size_t source, std::optional<double> fallbackZ) {
  FileHeader header = scanDataset(*file.getDataset(), source, fallbackZ);
  header.rawSamples = rawSamplesOf(*file.getDataset(), header);
  return header;
}

// The same unreadable header is returned for a failed load, a missing data set and a thrown
// exception.
FileHeader scanFile(const std::string& path, std::size_t source, std::optional<double> fallbackZ) {
  FileHeader unreadable;
  unreadable.problem = LeftOut::Unreadable;
  // configureReading runs before every load, so each load uses the reading options it sets.
  configureReading();
  // DCMTK's parser can throw on damaged input (a standard exception out of
  // its string handling): such a file is unreadable, not the end of the app.
  try {
    DcmFileFormat file;
    // kHeaderValueLimit leaves longer values, the pixel data among them, in the file. The transfer
    // syntax and read mode are detected from the file.
    if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueLimit, ERM_autoDetect).bad() ||
        !file.getDataset())
      return unreadable;
    return scanLoadedFile(file, source, fallbackZ);
  } catch (const std::exception&) {
    return unreadable;
  }
}

}  // namespace import
