/*
 * Writes synthetic DICOM series described by a SyntheticSeriesRecipe, using DCMTK for datasets,
 * codecs and files. writeSyntheticSeries checks the recipe, registers the encoders once and
 * settles the study and series UIDs. It then writes either one multi-frame file, a set of mosaic
 * files, or one file per image. Each image file gets the shared attributes, its plane geometry
 * (classic attributes or enhanced functional groups), samples from fillSamples, encoding to its
 * transfer syntax, and a name from fileNamePattern. Per-image overrides are looked up by image
 * index and fall back to the recipe-wide value when a list is too short or an entry is empty.
 * makeFourDimensional rewrites a recipe in place so that its images repeat as several tagged
 * volumes.
 */
#include "tools/seriesgen/SeriesGenerator.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcrlerp.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

namespace tools {
namespace {

// Decimal text of a 128-bit number given as two 64-bit halves.
std::string decimal128(std::uint64_t hi, std::uint64_t lo) {
  // Without this, the loop below would not run and zero would come out as an empty string.
  if (hi == 0 && lo == 0) return "0";
  std::string digits;
  // Each pass is a long division by 10 over four 32-bit limbs, most significant first. The
  // remainder is the next digit, produced least significant first, hence the reverse at the end.
  // Example: hi = 0, lo = 123 gives the digits 3, 2, 1, reversed to "123".
  while (hi != 0 || lo != 0) {
    // Divide (hi, lo) by 10 using 32-bit limbs.
    std::uint32_t limbs[4] = {std::uint32_t(hi >> 32), std::uint32_t(hi), std::uint32_t(lo >> 32), std::uint32_t(lo)};
    std::uint64_t rem = 0;
    for (auto& l : limbs) {
      // rem is below 10, so cur stays below 10 * 2^32 and fits in 64 bits, and the quotient fits
      // back into 32 bits.
      const std::uint64_t cur = (rem << 32) | l;
      l = std::uint32_t(cur / 10);
      rem = cur % 10;
    }
    hi = (std::uint64_t(limbs[0]) << 32) | limbs[1];
    lo = (std::uint64_t(limbs[2]) << 32) | limbs[3];
    digits.push_back(char('0' + rem));
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// FNV-1a over the bytes of text. The basis is a parameter so that makeUID can draw two different
// 64-bit halves from the same name.
std::uint64_t fnv1a64(const std::string& text, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// UUID-shaped 128 bits (version 4 or 8 bits set) under 2.25.
std::string uidFrom(std::uint64_t hi, std::uint64_t lo, bool random) {
  // Replaces bits 12 to 15 of hi with the version nibble (4 for random, 8 for name-derived), and
  // the top two bits of lo with the variant bits 10. The 128-bit value is then written in decimal
  // after the root.
  hi = (hi & ~0xF000ULL) | (random ? 0x4000ULL : 0x8000ULL);
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);
  return std::string(kUIDRoot) + "." + decimal128(hi, lo);
}

// Decimal String (DS) text of at most 16 characters.
std::string ds(double v) {
  // Tries %g precisions from 10 downwards and keeps the first text that fits the 16-character
  // limit of DS. Example: 1/3 at precision 10 gives "0.3333333333", 12 characters, which is kept
  // at once.
  char buf[64];
  for (int precision = 10; precision > 0; --precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::string(buf).size() <= 16) break;
  }
  return buf;
}

// call_once registers the JPEG, RLE and JPEG-LS encoders only once, however many series are
// written and from however many threads. encode depends on these registrations for every
// encapsulated syntax.
void registerEncoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_never);
    DcmRLEEncoderRegistration::registerCodecs();
    DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFTrue, 0, OFTrue, EJLSUC_never);
  });
}

// Every checked DCMTK step turns a failed condition into an exception that carries what was being
// done. main catches it and exits with 1.
void check(const OFCondition& cond, const std::string& what) {
  if (cond.bad()) throw std::runtime_error(what + ": " + cond.text());
}

// The representation parameter an encoder needs for a syntax (none for
// native syntaxes).
std::unique_ptr<DcmRepresentationParameter> parameterFor(E_TransferSyntax ts) {
  // Lossless JPEG processes get the lossless parameter, and lossy JPEG gets quality 95. JPEG-LS
  // lossless allows no deviation, while lossy JPEG-LS allows a deviation of 2. Any syntax not
  // listed, native or otherwise, gets no parameter.
  switch (ts) {
    case EXS_JPEGProcess14:
    case EXS_JPEGProcess14SV1:
      return std::make_unique<DJ_RPLossless>();
    case EXS_JPEGProcess1:
    case EXS_JPEGProcess2_4:
      return std::make_unique<DJ_RPLossy>(95);
    case EXS_JPEGLSLossless:
      return std::make_unique<DJLSRepresentationParameter>(0, OFTrue);
    case EXS_JPEGLSLossy:
      return std::make_unique<DJLSRepresentationParameter>(2, OFFalse);
    case EXS_RLELossless:
      return std::make_unique<DcmRLERepresentationParameter>();
    default:
      return nullptr;
  }
}

// Maps image index to the number used in its file name; without shuffling, image i is file i.
// Multi-frame objects use the same list as their frame order, through frameOrder.
std::vector<int> fileNumbers(const SyntheticSeriesRecipe& recipe) {
  std::vector<int> numbers(static_cast<std::size_t>(recipe.images));
  for (int i = 0; i < recipe.images; ++i) numbers[i] = i;
  if (recipe.shuffleFileOrder && recipe.images > 1) {
    // A fixed seed makes the shuffled order the same on every run, so tests can rely on it.
    std::mt19937 rng(20240611u);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    // A shuffle may leave the order intact for tiny series; make sure not.
    if (std::is_sorted(numbers.begin(), numbers.end())) std::reverse(numbers.begin(), numbers.end());
  }
  return numbers;
}

// DICOM multi-values are separated by backslashes; each component gets its own DS text.
std::string text(const std::array<double, 3>& v) { return ds(v[0]) + "\\" + ds(v[1]) + "\\" + ds(v[2]); }

std::string text(const Orientation& o) {
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) out += (i ? "\\" : "") + ds(o[i]);
  return out;
}

// The slice normal is the cross product of the row and column direction cosines. Example: axial
// {1,0,0, 0,1,0} gives {0,0,1}.
std::array<double, 3> normalOf(const Orientation& o) {
  return {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
}

template <typename T>
const T* overrideFor(const std::vector<std::optional<T>>& list, int image) {
  return image < static_cast<int>(list.size()) && list[image] ? &*list[image] : nullptr;
}

Orientation orientationOf(const SyntheticSeriesRecipe& recipe, int image) {
  const Orientation* o = overrideFor(recipe.imageOrientations, image);
  return o ? *o : recipe.orientation;
}

// The pair is rows first, then columns, in the same order that imageSizes entries use.
std::pair<int, int> sizeOf(const SyntheticSeriesRecipe& recipe, int image) {
  const auto* size = overrideFor(recipe.imageSizes, image);
  return size ? *size : std::pair<int, int>{recipe.rows, recipe.columns};
}

// Image Position (Patient): the image's position along the normal, the
// image centred on the normal through the origin.
std::array<double, 3> positionOf(const SyntheticSeriesRecipe& recipe, int image) {
  // x0 and y0 are minus half the image's extent, so the image's centre lies on the stacking line.
  // Example: 24 columns at spacing 1 gives x0 = -11.5. A recipe's stackDirection replaces the
  // normal of the orientation when it is set.
  const Orientation o = orientationOf(recipe, image);
  const auto [rows, columns] = sizeOf(recipe, image);
  const double x0 = -0.5 * recipe.spacingX * (columns - 1);
  const double y0 = -0.5 * recipe.spacingY * (rows - 1);
  const double z = zPositionOf(recipe, image);
  const auto n = recipe.stackDirection ? *recipe.stackDirection : normalOf(o);
  std::array<double, 3> p{};
  for (int i = 0; i < 3; ++i) p[i] = z * n[i] + x0 * o[i] + y0 * o[3 + i];
  return p;
}

// The element is inserted with replacement on, so an extra attribute overwrites any value of the
// same tag already in the item, including one written earlier by putCommon.
void putExtra(DcmItem& item, const ExtraAttribute& a) {
  // The value representation as given: private tags are unknown to the
  // dictionary, which would make them UN.
  const DcmTag tag(a.group, a.element, DcmVR(a.vr.c_str()));
  DcmElement* element = nullptr;
  check(DcmItem::newDicomElementWithVR(element, tag), "element for " + a.vr);
  check(element->putString(a.value.c_str()), "extra attribute");
  check(item.insert(element, true), "extra attribute");
}

void putImageExtras(DcmItem& item, const SyntheticSeriesRecipe& recipe, int image) {
  // Images beyond the imageAttributes list get no extras.
  if (image < static_cast<int>(recipe.imageAttributes.size()))
    for (const auto& a : recipe.imageAttributes[image]) putExtra(item, a);
}

void putPlaneGeometry(DcmItem& item, const SyntheticSeriesRecipe& recipe, int image) {
  // Without positions, the image carries neither position nor orientation, so nothing gives it a
  // place in space.
  if (!recipe.withPosition) return;
  check(item.putAndInsertOFStringArray(DCM_ImagePositionPatient, text(positionOf(recipe, image)).c_str()), "position");
  check(item.putAndInsertOFStringArray(DCM_ImageOrientationPatient, text(orientationOf(recipe, image)).c_str()),
        "orientation");
}

// Slice Thickness is set to the same value as the spacing between images.
void putSpacing(DcmItem& item, const SyntheticSeriesRecipe& recipe) {
  // Pixel Spacing is row spacing, then column spacing.
  const std::string spacing = ds(recipe.spacingY) + "\\" + ds(recipe.spacingX);
  check(item.putAndInsertOFStringArray(DCM_PixelSpacing, spacing.c_str()), "spacing");
  check(item.putAndInsertString(DCM_SliceThickness, ds(recipe.spacingZ).c_str()), "thickness");
}

void putWindow(DcmItem& item, const SyntheticSeriesRecipe& recipe) {
  // Both window center and window width must be set; with only one of them, neither is written.
  if (!recipe.windowCenter || !recipe.windowWidth) return;
  item.putAndInsertString(DCM_WindowCenter, ds(*recipe.windowCenter).c_str());
  item.putAndInsertString(DCM_WindowWidth, ds(*recipe.windowWidth).c_str());
}

// Attributes every object of the series shares.
void putCommon(DcmDataset& ds_, const SyntheticSeriesRecipe& recipe, const std::string& study, const std::string& series,
               const std::string& sop, int instance, int rows, int columns) {
  // Enhanced objects get a four-valued Image Type; classic ones get three values.
  const bool enhanced = recipe.multiFrame || recipe.sopClassUID == kEnhancedCTImageStorage ||
                        recipe.sopClassUID == kEnhancedMRImageStorage;
  check(ds_.putAndInsertString(DCM_SOPClassUID, recipe.sopClassUID.c_str()), "sop class");
  check(ds_.putAndInsertString(DCM_SOPInstanceUID, sop.c_str()), "sop instance");
  ds_.putAndInsertString(DCM_StudyInstanceUID, study.c_str());
  ds_.putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
  // The frame of reference is derived from the series UID by name, so every file of a series
  // shares it, and rewriting the same series repeats it.
  ds_.putAndInsertString(DCM_FrameOfReferenceUID, makeUID(series + "/frame").c_str());
  if (!recipe.specificCharacterSet.empty())
    ds_.putAndInsertString(DCM_SpecificCharacterSet, recipe.specificCharacterSet.c_str());
  ds_.putAndInsertString(DCM_PatientName, recipe.patientName.c_str());
  ds_.putAndInsertString(DCM_PatientID, recipe.patientID.c_str());
  ds_.putAndInsertString(DCM_PatientBirthDate, recipe.birthDate.c_str());
  ds_.putAndInsertString(DCM_PatientSex, "O");
  // Study and series timestamps are fixed so that output does not depend on when it is written.
  ds_.putAndInsertString(DCM_StudyDate, "20240101");
  ds_.putAndInsertString(DCM_StudyTime, "120000");
  ds_.putAndInsertString(DCM_SeriesDate, "20240101");
  ds_.putAndInsertString(DCM_SeriesTime, "120000");
  ds_.putAndInsertString(DCM_StudyID, "1");
  ds_.putAndInsertString(DCM_AccessionNumber, "");
  ds_.putAndInsertString(DCM_Modality, recipe.modality.c_str());
  ds_.putAndInsertString(DCM_SeriesDescription, recipe.seriesDescription.c_str());
  ds_.putAndInsertString(DCM_SeriesNumber, "1");
  ds_.putAndInsertString(DCM_InstanceNumber, std::to_string(instance).c_str());
  ds_.putAndInsertString(DCM_ImageType, enhanced ? "ORIGINAL\\PRIMARY\\AXIAL\\NONE" : "ORIGINAL\\PRIMARY\\AXIAL");
  ds_.putAndInsertUint16(DCM_SamplesPerPixel, 1);
  ds_.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  ds_.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(rows));
  ds_.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(columns));
  ds_.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(recipe.bitsAllocated));
  ds_.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(recipe.bitsStored));
  // High Bit defaults to one below Bits Stored, so 12 stored bits give a high bit of 11.
  ds_.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(recipe.highBit.value_or(recipe.bitsStored - 1)));
  ds_.putAndInsertUint16(DCM_PixelRepresentation, recipe.pixelSigned ? 1 : 0);
}

// The shared functional groups of an enhanced object.
void putSharedGroups(DcmDataset& ds_, const SyntheticSeriesRecipe& recipe, const Orientation& o) {
  // Each functional group sequence is found or created at item 0. Pixel measures and the pixel
  // value transformation are always written. Plane orientation is written only with positions, and
  // the VOI window only when both window values are set. Rescale type is HU for CT and US
  // otherwise.
  DcmItem* shared = nullptr;
  check(ds_.findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0), "shared groups");
  DcmItem* measures = nullptr;
  check(shared->findOrCreateSequenceItem(DCM_PixelMeasuresSequence, measures, 0), "pixel measures");
  putSpacing(*measures, recipe);
  if (recipe.withPosition) {
    DcmItem* orientation = nullptr;
    check(shared->findOrCreateSequenceItem(DCM_PlaneOrientationSequence, orientation, 0), "orientation");
    orientation->putAndInsertOFStringArray(DCM_ImageOrientationPatient, text(o).c_str());
  }
  DcmItem* transform = nullptr;
  check(shared->findOrCreateSequenceItem(DCM_PixelValueTransformationSequence, transform, 0), "transform");
  transform->putAndInsertString(DCM_RescaleIntercept, ds(recipe.rescaleIntercept).c_str());
  transform->putAndInsertString(DCM_RescaleSlope, "1");
  transform->putAndInsertString(DCM_RescaleType, recipe.modality == "CT" ? "HU" : "US");
  if (recipe.windowCenter && recipe.windowWidth) {
    DcmItem* voi = nullptr;
    check(shared->findOrCreateSequenceItem(DCM_FrameVOILUTSequence, voi, 0), "window");
    putWindow(*voi, recipe);
  }
}

// frame is the slot in the per-frame sequence, while image is the recipe index whose attributes
// and position fill it. The two differ when the frame order is shuffled. Each frame attribute goes
// into item 0 of the macro sequence named by its group and element.
void putFramePosition(DcmDataset& ds_, const SyntheticSeriesRecipe& recipe, int frame, int image) {
  DcmItem* item = nullptr;
  check(ds_.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, item, frame), "per-frame groups");
  if (image < static_cast<int>(recipe.frameAttributes.size()))
    for (const auto& f : recipe.frameAttributes[image]) {
      DcmItem* macro = nullptr;
      check(item->findOrCreateSequenceItem(DcmTagKey(f.macroGroup, f.macroElement), macro, 0), "frame macro");
      putExtra(*macro, f.attribute);
    }
  if (!recipe.withPosition) {
    // Frame Content only: a frame with no place at all.
    DcmItem* content = nullptr;
    check(item->findOrCreateSequenceItem(DCM_FrameContentSequence, content, 0), "frame content");
    return;
  }
  DcmItem* plane = nullptr;
  check(item->findOrCreateSequenceItem(DCM_PlanePositionSequence, plane, 0), "plane position");
  plane->putAndInsertOFStringArray(DCM_ImagePositionPatient, text(positionOf(recipe, image)).c_str());
}

void fillSamples(const SyntheticSeriesRecipe& recipe, int image, int rows, int columns, std::uint16_t* out) {
  // Sources are tried in order: a phantom sampled at each pixel's patient position; then the slice
  // callback, but only for the recipe's default size; then the pixel callback; then defaultPixel.
  // An image with an overridden size therefore never uses the slice callback.
  if (recipe.phantom) {
    const Orientation o = orientationOf(recipe, image);
    const auto p = positionOf(recipe, image);
    std::size_t k = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        PatientPoint at{};
        // Pixel (r, c) lies at the image position plus c column steps along the row direction and
        // r row steps along the column direction.
        for (int i = 0; i < 3; ++i) at[i] = p[i] + c * recipe.spacingX * o[i] + r * recipe.spacingY * o[3 + i];
        out[k++] = recipe.phantom(at);
      }
    return;
  }
  if (recipe.slice && rows == recipe.rows && columns == recipe.columns) {
    recipe.slice(image, out);
    return;
  }
  std::size_t k = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) out[k++] = recipe.pixel ? recipe.pixel(image, r, c) : defaultPixel(recipe, image, r, c);
}

void putPixels(DcmDataset& ds_, const SyntheticSeriesRecipe& recipe, const std::vector<std::uint16_t>& pixels) {
  // With 8 bits allocated, only the low byte of each sample is kept, so 300 becomes 44.
  if (recipe.bitsAllocated == 16) {
    check(ds_.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size())), "pixels");
  } else {
    std::vector<Uint8> bytes(pixels.size());
    std::transform(pixels.begin(), pixels.end(), bytes.begin(), [](std::uint16_t v) { return Uint8(v & 0xFF); });
    check(ds_.putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size())), "pixels");
  }
}

E_TransferSyntax encode(DcmDataset& ds_, const std::string& tsUID) {
  // An unknown UID throws. Native syntaxes are returned without any change to the dataset.
  // Encapsulated ones are compressed in memory first, and the result must then be writable in that
  // syntax.
  const E_TransferSyntax ts = DcmXfer(tsUID.c_str()).getXfer();
  if (ts == EXS_Unknown) throw std::runtime_error("unknown transfer syntax " + tsUID);
  if (DcmXfer(ts).isEncapsulated()) {
    const auto param = parameterFor(ts);
    check(ds_.chooseRepresentation(ts, param.get()), "encoding " + tsUID);
    if (!ds_.canWriteXfer(ts)) throw std::runtime_error("cannot encode " + tsUID);
  }
  return ts;
}

std::string sopOf(const SyntheticSeriesRecipe& recipe, const std::string& series, int image) {
  // An explicit, non-empty UID from the recipe wins. Otherwise the UID is derived from the series
  // UID and the image index, so the same series gets the same instance UIDs on every run.
  return image < static_cast<int>(recipe.sopInstanceUIDs.size()) && !recipe.sopInstanceUIDs[image].empty()
             ? recipe.sopInstanceUIDs[image]
             : makeUID(series + "/" + std::to_string(image));
}

std::vector<std::string> writeMultiFrame(const SyntheticSeriesRecipe& recipe, const std::string& dir,
                                         const std::string& study, const std::string& series) {
  // Writes one file whose frames follow frameOrder. It uses the recipe-wide orientation and size
  // for all frames, SOP UID slot 0 and instance number 1, and fileNamePattern filled with 0.
  DcmFileFormat file;
  DcmDataset& ds_ = *file.getDataset();
  putCommon(ds_, recipe, study, series, sopOf(recipe, series, 0), 1, recipe.rows, recipe.columns);
  ds_.putAndInsertString(DCM_NumberOfFrames, std::to_string(recipe.images).c_str());
  putSharedGroups(ds_, recipe, recipe.orientation);
  const std::vector<int> order = frameOrder(recipe);
  const std::size_t samples = std::size_t(recipe.columns) * recipe.rows;
  // Frames lie one after another in a single buffer; frame f starts at f times the samples of one
  // frame.
  std::vector<std::uint16_t> pixels(samples * order.size());
  for (std::size_t f = 0; f < order.size(); ++f) {
    putFramePosition(ds_, recipe, int(f), order[f]);
    fillSamples(recipe, order[f], recipe.rows, recipe.columns, pixels.data() + f * samples);
  }
  putPixels(ds_, recipe, pixels);
  const E_TransferSyntax ts = encode(ds_, recipe.transferSyntax);
  char name[512];
  std::snprintf(name, sizeof name, recipe.fileNamePattern.c_str(), 0);
  const std::string path = (std::filesystem::path(dir) / name).string();
  check(file.saveFile(path.c_str(), ts), "writing " + path);
  return {path};
}

void putU32(std::string& out, std::uint32_t v) {
  // Writes v as four bytes, least significant first.
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// A CSA2 image header with one entry, SliceNormalVector.
std::string csaHeader(const std::array<double, 3>& normal) {
  // The header has one element whose first three value items hold the DS text of the normal's
  // components, each terminated by NUL. The last three items are empty. All counts and lengths are
  // written through putU32.
  std::string out = "SV10";
  out += std::string("\4\3\2\1", 4);
  putU32(out, 1);
  putU32(out, 77);
  std::string name = "SliceNormalVector";
  name.resize(64, '\0');
  out += name;
  putU32(out, 3);  // vm
  out += std::string("FD\0\0", 4);
  putU32(out, 4);  // syngodt
  putU32(out, 6);  // items
  putU32(out, 77);
  for (int i = 0; i < 6; ++i) {
    std::string value = i < 3 ? ds(normal[std::size_t(i)]) : std::string();
    if (!value.empty()) value.push_back('\0');
    const auto length = std::uint32_t(value.size());
    putU32(out, length);
    putU32(out, length);
    putU32(out, 77);
    putU32(out, length);
    // Value items are padded with NULs to a multiple of 4 bytes. Example: "-1" plus its NUL is 3
    // bytes and is padded to 4.
    value.resize((value.size() + 3) / 4 * 4, '\0');
    out += value;
  }
  return out;
}

// Siemens mosaics: file f holds images f*m .. f*m+m-1 as tiles of a
// square grid, row by row.
std::vector<std::string> writeMosaics(const SyntheticSeriesRecipe& recipe, const std::string& dir,
                                      const std::string& study, const std::string& series) {
  const int m = recipe.mosaicImages;
  // Each file holds m images, so images must divide evenly; for example, 12 images with m = 4 give
  // 3 files.
  if (recipe.images % m != 0) throw std::runtime_error("images must be a multiple of the mosaic's");
  // The grid side is the rounded-up square root of m. The small epsilon keeps exact squares from
  // rounding up: m = 9 gives 3, while m = 10 gives 4.
  const int grid = int(std::ceil(std::sqrt(double(m)) - 1e-9));
  const int rows = recipe.rows * grid, columns = recipe.columns * grid;
  const int files = recipe.images / m;
  std::vector<std::string> paths;
  for (int f = 0; f < files; ++f) {
    DcmFileFormat file;
    DcmDataset& ds_ = *file.getDataset();
    const int first = f * m;
    putCommon(ds_, recipe, study, series, sopOf(recipe, series, f), f + 1, rows, columns);
    ds_.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\M\\ND\\MOSAIC");
    ds_.putAndInsertString(DCM_AcquisitionNumber, std::to_string(f + 1).c_str());
    ds_.putAndInsertString(DcmTagKey(0x0019, 0x0010), "SIEMENS MR HEADER");
    putExtra(ds_, {0x0019, 0x100A, "US", std::to_string(m)});
    putImageExtras(ds_, recipe, first);
    // Tile t holds image first + t, or first + m-1-t against the normal.
    const auto imageOfTile = [&](int t) { return recipe.mosaicNormalReversed ? first + m - 1 - t : first + t; };
    // When reversed, the header's normal points against the orientation's normal, and the tiles
    // hold the images in reverse order to match.
    if (recipe.mosaicNormalReversed) {
      const auto n = normalOf(recipe.orientation);
      const std::string csa = csaHeader({-n[0], -n[1], -n[2]});
      ds_.putAndInsertString(DcmTagKey(0x0029, 0x0010), "SIEMENS CSA HEADER");
      DcmElement* element = nullptr;
      check(DcmItem::newDicomElementWithVR(element, DcmTag(0x0029, 0x1010, EVR_OB)), "CSA header");
      check(element->putUint8Array(reinterpret_cast<const Uint8*>(csa.data()), static_cast<unsigned long>(csa.size())),
            "CSA header");
      check(ds_.insert(element, true), "CSA header");
    }
    // The scanner's position: the first tile's, moved as if the slice
    // were as large as the whole mosaic.
    const Orientation o = recipe.orientation;
    const auto p = positionOf(recipe, imageOfTile(0));
    // Half the extra extent of the mosaic over one tile. Example: 24 columns on a grid of 3 make
    // 72 mosaic columns, so alongRow = 24 * spacingX. Stepping back by it puts the mosaic's centre
    // where the tile's centre was.
    const double alongRow = recipe.spacingX * double(columns - recipe.columns) / 2;
    const double alongColumn = recipe.spacingY * double(rows - recipe.rows) / 2;
    const std::array<double, 3> mosaicPosition{p[0] - o[0] * alongRow - o[3] * alongColumn,
                                               p[1] - o[1] * alongRow - o[4] * alongColumn,
                                               p[2] - o[2] * alongRow - o[5] * alongColumn};
    ds_.putAndInsertOFStringArray(DCM_ImagePositionPatient, text(mosaicPosition).c_str());
    ds_.putAndInsertOFStringArray(DCM_ImageOrientationPatient, text(o).c_str());
    putSpacing(ds_, recipe);
    ds_.putAndInsertString(DCM_SpacingBetweenSlices, ds(recipe.spacingZ).c_str());
    ds_.putAndInsertString(DCM_RescaleIntercept, ds(recipe.rescaleIntercept).c_str());
    ds_.putAndInsertString(DCM_RescaleSlope, "1");
    // Tiles beyond m stay zero. For example, m = 10 on a 4 x 4 grid leaves the last 6 tiles empty.
    std::vector<std::uint16_t> pixels(std::size_t(rows) * std::size_t(columns), 0);
    std::vector<std::uint16_t> tile(std::size_t(recipe.rows) * std::size_t(recipe.columns));
    for (int t = 0; t < m; ++t) {
      fillSamples(recipe, imageOfTile(t), recipe.rows, recipe.columns, tile.data());
      // Tiles fill the grid row by row. With a grid of 3, tile 5 sits in grid row 1, grid column
      // 2.
      const int top = (t / grid) * recipe.rows, left = (t % grid) * recipe.columns;
      for (int r = 0; r < recipe.rows; ++r)
        std::copy_n(tile.begin() + long(r) * recipe.columns, recipe.columns,
                    pixels.begin() + long(top + r) * columns + left);
    }
    putPixels(ds_, recipe, pixels);
    const E_TransferSyntax ts = encode(ds_, recipe.transferSyntax);
    char name[512];
    // Mosaic files are numbered in plain order f; shuffleFileOrder does not apply to them.
    std::snprintf(name, sizeof name, recipe.fileNamePattern.c_str(), f);
    const std::string path = (std::filesystem::path(dir) / name).string();
    check(file.saveFile(path.c_str(), ts), "writing " + path);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace

std::vector<std::string> makeFourDimensional(SyntheticSeriesRecipe& recipe, int volumes, VolumeKey key) {
  // Reads the z of the n original images first, honouring any zPositions, because the recipe is
  // overwritten next. Image v * n + i becomes slice i of volume v. Image and frame attributes are
  // replaced completely.
  const int n = recipe.images;
  std::vector<double> z;
  for (int i = 0; i < n; ++i) z.push_back(zPositionOf(recipe, i));
  recipe.images = n * volumes;
  recipe.zPositions.clear();
  for (int v = 0; v < volumes; ++v) recipe.zPositions.insert(recipe.zPositions.end(), z.begin(), z.end());
  recipe.imageAttributes.assign(std::size_t(recipe.images), {});
  recipe.frameAttributes.assign(std::size_t(recipe.images), {});
  // Directions in turn: unit vectors spread over a half sphere.
  const auto direction = [](int v) {
    // Spherical coordinates with angles a and b, so every direction has unit length. Example: v =
    // 0 gives a = 0 and b = 0.3.
    const double a = 0.7 * v, b = 0.3 + 0.9 * v;
    return std::array<double, 3>{std::cos(a) * std::sin(b), std::sin(a) * std::sin(b), std::cos(b)};
  };
  std::vector<std::string> labels;
  for (int v = 0; v < volumes; ++v) {
    // The first volume is the b = 0 one and carries no gradient; every later volume has b = 1000
    // with its own direction.
    const int b = v == 0 ? 0 : 1000;
    const auto g = direction(v);
    const std::string gradient = ds(g[0]) + "\\" + ds(g[1]) + "\\" + ds(g[2]);
    for (int i = 0; i < n; ++i) {
      auto& extras = recipe.imageAttributes[std::size_t(v * n + i)];
      auto& frames = recipe.frameAttributes[std::size_t(v * n + i)];
      switch (key) {
        case VolumeKey::Diffusion:
          extras.push_back({0x0018, 0x9087, "FD", std::to_string(b)});
          if (b > 0) extras.push_back({0x0018, 0x9089, "FD", gradient});
          break;
        case VolumeKey::SiemensDiffusion:
          extras.push_back({0x0019, 0x0010, "LO", "SIEMENS MR HEADER"});
          extras.push_back({0x0019, 0x100C, "IS", std::to_string(b)});
          if (b > 0) extras.push_back({0x0019, 0x100E, "FD", gradient});
          break;
        case VolumeKey::TemporalPosition:
          extras.push_back({0x0020, 0x0100, "IS", std::to_string(v + 1)});
          break;
        case VolumeKey::Echo:
          extras.push_back({0x0018, 0x0086, "IS", std::to_string(v + 1)});
          extras.push_back({0x0018, 0x0081, "DS", std::to_string(10 * (v + 1))});
          break;
        case VolumeKey::Acquisition:
          extras.push_back({0x0020, 0x0012, "IS", std::to_string(v + 1)});
          break;
        case VolumeKey::DimensionIndex:
          // The dimension index values hold the volume number and the slice number inside a frame
          // content item, and the b value goes into a diffusion item, both as frame attributes.
          frames.push_back({0x0020, 0x9111, {0x0020, 0x9157, "UL", std::to_string(v + 1) + "\\" + std::to_string(i + 1)}});
          frames.push_back({0x0018, 0x9117, {0x0018, 0x9087, "FD", std::to_string(b)}});
          break;
      }
    }
    // One label per volume, built from the same key and value that were written into its images.
    switch (key) {
      case VolumeKey::Diffusion:
      case VolumeKey::SiemensDiffusion:
      case VolumeKey::DimensionIndex: labels.push_back("b " + std::to_string(b)); break;
      case VolumeKey::TemporalPosition: labels.push_back("t " + std::to_string(v + 1)); break;
      case VolumeKey::Echo: labels.push_back("echo " + std::to_string(v + 1)); break;
      case VolumeKey::Acquisition: labels.push_back("acquisition " + std::to_string(v + 1)); break;
    }
  }
  return labels;
}

std::string makeUID() {
  // Draws 128 bits from std::random_device, so every call gives a new version-4 UID.
  std::random_device rd;
  const std::uint64_t hi = (std::uint64_t(rd()) << 32) ^ rd();
  const std::uint64_t lo = (std::uint64_t(rd()) << 32) ^ rd();
  return uidFrom(hi, lo, true);
}

std::string makeUID(const std::string& name) {
  // The same name always gives the same UID, so generated series can be written again with
  // identical identifiers.
  return uidFrom(fnv1a64(name, 0xcbf29ce484222325ULL), fnv1a64(name, 0x84222325cbf29ce4ULL), false);
}

std::uint16_t defaultPixel(const SyntheticSeriesRecipe& recipe, int image, int row, int col) {
  // A linear index over all images, times 7 plus 3, modulo 2^bits, with bits clamped to 1 through
  // 16. Example: 12 bits, image 0, row 0, column 1 gives 1 * 7 + 3 = 10.
  const long index = (long(image) * recipe.rows + row) * recipe.columns + col;
  const int bits = std::clamp(recipe.bitsStored, 1, 16);
  return static_cast<std::uint16_t>((index * 7 + 3) % (1L << bits) & 0xFFFF);
}

double zPositionOf(const SyntheticSeriesRecipe& recipe, int image) {
  // zPositions covers only as many images as it lists; later images fall back to image * spacingZ.
  if (image < static_cast<int>(recipe.zPositions.size())) return recipe.zPositions[image];
  return image * recipe.spacingZ;
}

namespace orientation {
Orientation oblique() {
  // Rows run along x, and the column direction is turned 20 degrees from y towards z.
  const double a = 20.0 * 3.14159265358979323846 / 180.0;
  return {1, 0, 0, 0, std::cos(a), std::sin(a)};
}

Orientation doubleOblique() {
  const double a = 15.0 * 3.14159265358979323846 / 180.0, b = 10.0 * 3.14159265358979323846 / 180.0;
  // Coronal rows (+x) and columns (-z), turned about z by a, then about x by b.
  const std::array<double, 3> row{std::cos(a), std::sin(a), 0};
  const std::array<double, 3> column{0, 0, -1};
  const auto aboutX = [&](const std::array<double, 3>& v) {
    return std::array<double, 3>{v[0], v[1] * std::cos(b) - v[2] * std::sin(b), v[1] * std::sin(b) + v[2] * std::cos(b)};
  };
  const auto r = aboutX(row), c = aboutX(column);
  return {r[0], r[1], r[2], c[0], c[1], c[2]};
}

Orientation gantryTilt(double degrees) {
  // Rows stay along x, and columns are tilted by the given angle in the y-z plane; a positive
  // angle gives them a negative z component.
  const double a = degrees * 3.14159265358979323846 / 180.0;
  return {1, 0, 0, 0, std::cos(a), -std::sin(a)};
}
}  // namespace orientation

std::uint16_t markerPhantom(const PatientPoint& p) {
  const auto within = [&](double x, double y, double z, double radius) {
    const double dx = p[0] - x, dy = p[1] - y, dz = p[2] - z;
    return dx * dx + dy * dy + dz * dz <= radius * radius;
  };
  // The markers are tested before the large sphere so they win inside it. Three distinct values on
  // the +x, -y and +z axes let a test tell left, anterior and head-ward directions apart after
  // reformatting.
  if (within(14, 0, 0, 7)) return 3000;   // the patient's left
  if (within(0, -14, 0, 7)) return 2000;  // anterior
  if (within(0, 0, 14, 7)) return 4000;   // towards the head
  return within(0, 0, 0, 26) ? 1000 : 0;
}



// Frames of a multi-frame object follow the same order, shuffled or not, that single files use for
// their names.
std::vector<int> frameOrder(const SyntheticSeriesRecipe& recipe) { return fileNumbers(recipe); }

std::vector<std::string> writeSyntheticSeries(const SyntheticSeriesRecipe& recipe, const std::string& dir) {
  // Zero or negative sizes and counts, or 8 and 16 being the only allowed Bits Allocated, are
  // checked before anything is written.
  if (recipe.columns <= 0 || recipe.rows <= 0 || recipe.images <= 0) throw std::runtime_error("empty series");
  if (recipe.bitsAllocated != 8 && recipe.bitsAllocated != 16) throw std::runtime_error("bits allocated must be 8 or 16");
  registerEncoders();
  std::filesystem::create_directories(dir);

  // Without explicit UIDs, each call creates a new study and a new series.
  const std::string study = recipe.studyInstanceUID.empty() ? makeUID() : recipe.studyInstanceUID;
  const std::string series = recipe.seriesInstanceUID.empty() ? makeUID() : recipe.seriesInstanceUID;
  // If multiFrame and mosaicImages are both set, multiFrame takes precedence and the mosaic
  // setting is ignored.
  if (recipe.multiFrame) return writeMultiFrame(recipe, dir, study, series);
  if (recipe.mosaicImages > 0) return writeMosaics(recipe, dir, study, series);
  // Single-frame enhanced objects are chosen by SOP class alone; each one carries its own shared
  // and per-frame groups with one frame.
  const bool enhanced = recipe.sopClassUID == kEnhancedCTImageStorage || recipe.sopClassUID == kEnhancedMRImageStorage;
  const std::vector<int> numbers = fileNumbers(recipe);

  std::vector<std::string> paths;
  for (int image = 0; image < recipe.images; ++image) {
    DcmFileFormat file;
    DcmDataset& ds_ = *file.getDataset();
    const auto [rows, columns] = sizeOf(recipe, image);
    putCommon(ds_, recipe, study, series, sopOf(recipe, series, image), image + 1, rows, columns);
    // Echo numbers are written for the images the list covers, in both the enhanced and the
    // classic layout.
    if (image < static_cast<int>(recipe.echoNumbers.size()))
      ds_.putAndInsertString(DCM_EchoNumbers, std::to_string(recipe.echoNumbers[image]).c_str());
    putImageExtras(ds_, recipe, image);

    if (enhanced) {
      ds_.putAndInsertString(DCM_NumberOfFrames, "1");
      putSharedGroups(ds_, recipe, orientationOf(recipe, image));
      putFramePosition(ds_, recipe, 0, image);
    } else {
      putPlaneGeometry(ds_, recipe, image);
      putSpacing(ds_, recipe);
      putWindow(ds_, recipe);
      if (recipe.withRescale) {
        ds_.putAndInsertString(DCM_RescaleIntercept, ds(recipe.rescaleIntercept).c_str());
        ds_.putAndInsertString(DCM_RescaleSlope, "1");
      }
      // An explicit slice location comes first; otherwise, with withSliceLocation set, the image's
      // z is used. Either way it is written only when positions are.
      std::optional<double> location;
      if (image < static_cast<int>(recipe.sliceLocations.size()))
        location = recipe.sliceLocations[image];
      else if (recipe.withSliceLocation)
        location = zPositionOf(recipe, image);
      if (location && recipe.withPosition) ds_.putAndInsertString(DCM_SliceLocation, ds(*location).c_str());
    }

    std::vector<std::uint16_t> pixels(std::size_t(rows) * std::size_t(columns));
    fillSamples(recipe, image, rows, columns, pixels.data());
    putPixels(ds_, recipe, pixels);

    // A non-empty per-image transfer syntax overrides the recipe's, as the demonstration sets do
    // for a few chosen images.
    const std::string& tsUID =
        image < static_cast<int>(recipe.imageTransferSyntaxes.size()) && !recipe.imageTransferSyntaxes[image].empty()
            ? recipe.imageTransferSyntaxes[image]
            : recipe.transferSyntax;
    const E_TransferSyntax ts = encode(ds_, tsUID);
    char name[512];
    // Files are named by the shuffled number while the instance number stays image + 1, so
    // directory order and instance order differ when shuffling.
    std::snprintf(name, sizeof name, recipe.fileNamePattern.c_str(), numbers[image]);
    const std::string path = (std::filesystem::path(dir) / name).string();
    check(file.saveFile(path.c_str(), ts), "writing " + path);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace tools
