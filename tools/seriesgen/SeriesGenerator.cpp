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
  if (hi == 0 && lo == 0) return "0";
  std::string digits;
  while (hi != 0 || lo != 0) {
    // Divide (hi, lo) by 10 using 32-bit limbs.
    std::uint32_t limbs[4] = {std::uint32_t(hi >> 32), std::uint32_t(hi), std::uint32_t(lo >> 32), std::uint32_t(lo)};
    std::uint64_t rem = 0;
    for (auto& l : limbs) {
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
  hi = (hi & ~0xF000ULL) | (random ? 0x4000ULL : 0x8000ULL);
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);
  return std::string(kUIDRoot) + "." + decimal128(hi, lo);
}

// Decimal String (DS) text of at most 16 characters.
std::string ds(double v) {
  char buf[64];
  for (int precision = 10; precision > 0; --precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::string(buf).size() <= 16) break;
  }
  return buf;
}

void registerEncoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_never);
    DcmRLEEncoderRegistration::registerCodecs();
    DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFTrue, 0, OFTrue, EJLSUC_never);
  });
}

void check(const OFCondition& cond, const std::string& what) {
  if (cond.bad()) throw std::runtime_error(what + ": " + cond.text());
}

// The representation parameter an encoder needs for a syntax (none for
// native syntaxes).
std::unique_ptr<DcmRepresentationParameter> parameterFor(E_TransferSyntax ts) {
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

std::vector<int> fileNumbers(const SyntheticSeriesRecipe& recipe) {
  std::vector<int> numbers(static_cast<std::size_t>(recipe.images));
  for (int i = 0; i < recipe.images; ++i) numbers[i] = i;
  if (recipe.shuffleFileOrder && recipe.images > 1) {
    std::mt19937 rng(20240611u);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    // A shuffle may leave the order intact for tiny series; make sure not.
    if (std::is_sorted(numbers.begin(), numbers.end())) std::reverse(numbers.begin(), numbers.end());
  }
  return numbers;
}

void putPlaneGeometry(DcmItem& item, const SyntheticSeriesRecipe& recipe, double z) {
  // The volume is centred on the patient's z axis.
  const double x0 = -0.5 * recipe.spacingX * (recipe.columns - 1);
  const double y0 = -0.5 * recipe.spacingY * (recipe.rows - 1);
  const std::string position = ds(x0) + "\\" + ds(y0) + "\\" + ds(z);
  check(item.putAndInsertOFStringArray(DCM_ImagePositionPatient, position.c_str()), "position");
  check(item.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0"), "orientation");
}

void putSpacing(DcmItem& item, const SyntheticSeriesRecipe& recipe) {
  // Pixel Spacing is row spacing, then column spacing.
  const std::string spacing = ds(recipe.spacingY) + "\\" + ds(recipe.spacingX);
  check(item.putAndInsertOFStringArray(DCM_PixelSpacing, spacing.c_str()), "spacing");
  check(item.putAndInsertString(DCM_SliceThickness, ds(recipe.spacingZ).c_str()), "thickness");
}

}  // namespace

std::string makeUID() {
  std::random_device rd;
  const std::uint64_t hi = (std::uint64_t(rd()) << 32) ^ rd();
  const std::uint64_t lo = (std::uint64_t(rd()) << 32) ^ rd();
  return uidFrom(hi, lo, true);
}

std::string makeUID(const std::string& name) {
  return uidFrom(fnv1a64(name, 0xcbf29ce484222325ULL), fnv1a64(name, 0x84222325cbf29ce4ULL), false);
}

std::uint16_t defaultPixel(const SyntheticSeriesRecipe& recipe, int image, int row, int col) {
  const long index = (long(image) * recipe.rows + row) * recipe.columns + col;
  const int bits = std::clamp(recipe.bitsStored, 1, 16);
  return static_cast<std::uint16_t>((index * 7 + 3) % (1L << bits) & 0xFFFF);
}

double zPositionOf(const SyntheticSeriesRecipe& recipe, int image) {
  if (image < static_cast<int>(recipe.zPositions.size())) return recipe.zPositions[image];
  return image * recipe.spacingZ;
}

std::vector<std::string> writeSyntheticSeries(const SyntheticSeriesRecipe& recipe, const std::string& dir) {
  if (recipe.columns <= 0 || recipe.rows <= 0 || recipe.images <= 0) throw std::runtime_error("empty series");
  if (recipe.bitsAllocated != 8 && recipe.bitsAllocated != 16) throw std::runtime_error("bits allocated must be 8 or 16");
  registerEncoders();
  std::filesystem::create_directories(dir);

  const std::string study = recipe.studyInstanceUID.empty() ? makeUID() : recipe.studyInstanceUID;
  const std::string series = recipe.seriesInstanceUID.empty() ? makeUID() : recipe.seriesInstanceUID;
  const std::string frameOfReference = makeUID(series + "/frame");
  const bool enhanced = recipe.sopClassUID == kEnhancedCTImageStorage;
  const std::vector<int> numbers = fileNumbers(recipe);
  const std::size_t samples = std::size_t(recipe.columns) * recipe.rows;
  std::vector<std::uint16_t> pixels(samples);

  std::vector<std::string> paths;
  for (int image = 0; image < recipe.images; ++image) {
    DcmFileFormat file;
    DcmDataset& ds_ = *file.getDataset();
    const std::string sop = image < static_cast<int>(recipe.sopInstanceUIDs.size()) && !recipe.sopInstanceUIDs[image].empty()
                                ? recipe.sopInstanceUIDs[image]
                                : makeUID(series + "/" + std::to_string(image));
    const double z = zPositionOf(recipe, image);

    check(ds_.putAndInsertString(DCM_SOPClassUID, recipe.sopClassUID.c_str()), "sop class");
    check(ds_.putAndInsertString(DCM_SOPInstanceUID, sop.c_str()), "sop instance");
    ds_.putAndInsertString(DCM_StudyInstanceUID, study.c_str());
    ds_.putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
    ds_.putAndInsertString(DCM_FrameOfReferenceUID, frameOfReference.c_str());
    ds_.putAndInsertString(DCM_PatientName, recipe.patientName.c_str());
    ds_.putAndInsertString(DCM_PatientID, recipe.patientID.c_str());
    ds_.putAndInsertString(DCM_PatientBirthDate, recipe.birthDate.c_str());
    ds_.putAndInsertString(DCM_PatientSex, "O");
    ds_.putAndInsertString(DCM_StudyDate, "20240101");
    ds_.putAndInsertString(DCM_StudyTime, "120000");
    ds_.putAndInsertString(DCM_SeriesDate, "20240101");
    ds_.putAndInsertString(DCM_SeriesTime, "120000");
    ds_.putAndInsertString(DCM_StudyID, "1");
    ds_.putAndInsertString(DCM_AccessionNumber, "");
    ds_.putAndInsertString(DCM_Modality, recipe.modality.c_str());
    ds_.putAndInsertString(DCM_SeriesDescription, recipe.seriesDescription.c_str());
    ds_.putAndInsertString(DCM_SeriesNumber, "1");
    ds_.putAndInsertString(DCM_InstanceNumber, std::to_string(image + 1).c_str());
    ds_.putAndInsertString(DCM_ImageType, enhanced ? "ORIGINAL\\PRIMARY\\AXIAL\\NONE" : "ORIGINAL\\PRIMARY\\AXIAL");
    ds_.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds_.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds_.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(recipe.rows));
    ds_.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(recipe.columns));
    ds_.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(recipe.bitsAllocated));
    ds_.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(recipe.bitsStored));
    ds_.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(recipe.bitsStored - 1));
    ds_.putAndInsertUint16(DCM_PixelRepresentation, recipe.pixelSigned ? 1 : 0);

    if (enhanced) {
      ds_.putAndInsertString(DCM_NumberOfFrames, "1");
      DcmItem* shared = nullptr;
      check(ds_.findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0), "shared groups");
      DcmItem* measures = nullptr;
      check(shared->findOrCreateSequenceItem(DCM_PixelMeasuresSequence, measures, 0), "pixel measures");
      putSpacing(*measures, recipe);
      DcmItem* orientation = nullptr;
      check(shared->findOrCreateSequenceItem(DCM_PlaneOrientationSequence, orientation, 0), "orientation");
      orientation->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
      DcmItem* transform = nullptr;
      check(shared->findOrCreateSequenceItem(DCM_PixelValueTransformationSequence, transform, 0), "transform");
      transform->putAndInsertString(DCM_RescaleIntercept, ds(recipe.rescaleIntercept).c_str());
      transform->putAndInsertString(DCM_RescaleSlope, "1");
      transform->putAndInsertString(DCM_RescaleType, "HU");
      DcmItem* frame = nullptr;
      check(ds_.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, frame, 0), "per-frame groups");
      DcmItem* plane = nullptr;
      check(frame->findOrCreateSequenceItem(DCM_PlanePositionSequence, plane, 0), "plane position");
      const double x0 = -0.5 * recipe.spacingX * (recipe.columns - 1);
      const double y0 = -0.5 * recipe.spacingY * (recipe.rows - 1);
      plane->putAndInsertOFStringArray(DCM_ImagePositionPatient, (ds(x0) + "\\" + ds(y0) + "\\" + ds(z)).c_str());
    } else {
      putPlaneGeometry(ds_, recipe, z);
      putSpacing(ds_, recipe);
      ds_.putAndInsertString(DCM_RescaleIntercept, ds(recipe.rescaleIntercept).c_str());
      ds_.putAndInsertString(DCM_RescaleSlope, "1");
      std::optional<double> location;
      if (image < static_cast<int>(recipe.sliceLocations.size()))
        location = recipe.sliceLocations[image];
      else if (recipe.withSliceLocation)
        location = z;
      if (location) ds_.putAndInsertString(DCM_SliceLocation, ds(*location).c_str());
    }

    if (recipe.slice) {
      recipe.slice(image, pixels.data());
    } else {
      std::size_t k = 0;
      for (int r = 0; r < recipe.rows; ++r)
        for (int c = 0; c < recipe.columns; ++c)
          pixels[k++] = recipe.pixel ? recipe.pixel(image, r, c) : defaultPixel(recipe, image, r, c);
    }
    if (recipe.bitsAllocated == 16) {
      check(ds_.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(samples)), "pixels");
    } else {
      std::vector<Uint8> bytes(samples);
      std::transform(pixels.begin(), pixels.end(), bytes.begin(), [](std::uint16_t v) { return Uint8(v & 0xFF); });
      check(ds_.putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(samples)), "pixels");
    }

    const std::string& tsUID =
        image < static_cast<int>(recipe.imageTransferSyntaxes.size()) && !recipe.imageTransferSyntaxes[image].empty()
            ? recipe.imageTransferSyntaxes[image]
            : recipe.transferSyntax;
    const E_TransferSyntax ts = DcmXfer(tsUID.c_str()).getXfer();
    if (ts == EXS_Unknown) throw std::runtime_error("unknown transfer syntax " + tsUID);
    if (DcmXfer(ts).isEncapsulated()) {
      const auto param = parameterFor(ts);
      check(ds_.chooseRepresentation(ts, param.get()), "encoding " + tsUID);
      if (!ds_.canWriteXfer(ts)) throw std::runtime_error("cannot encode " + tsUID);
    }

    char name[512];
    std::snprintf(name, sizeof name, recipe.fileNamePattern.c_str(), numbers[image]);
    const std::string path = (std::filesystem::path(dir) / name).string();
    check(file.saveFile(path.c_str(), ts), "writing " + path);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace tools
