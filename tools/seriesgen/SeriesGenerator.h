#pragma once
#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// Root of the UIDs this project makes: the UUID-derived arc 2.25, which needs
// no registration and cannot collide with anyone else's UIDs.
inline constexpr const char* kUIDRoot = "2.25";

// A fresh UID under our root (random), or, given a name, the same UID for the
// same name every time (for reproducible generated data).
std::string makeUID();
std::string makeUID(const std::string& name);

// Transfer syntax UIDs the generator can write. The lossy ones (baseline,
// extended, JPEG-LS near-lossless) do not keep sample values: DCMTK's lossy
// encoder also maps the image's value range onto the coded bit depth.
namespace xfer {
inline constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLittle = "1.2.840.10008.1.2.1";
inline constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
inline constexpr const char* kExplicitBig = "1.2.840.10008.1.2.2";
inline constexpr const char* kJpegBaseline = "1.2.840.10008.1.2.4.50";  // 8 bits only
inline constexpr const char* kJpegExtended = "1.2.840.10008.1.2.4.51";
inline constexpr const char* kJpegLossless = "1.2.840.10008.1.2.4.57";
inline constexpr const char* kJpegLosslessSV1 = "1.2.840.10008.1.2.4.70";
inline constexpr const char* kJpegLSLossless = "1.2.840.10008.1.2.4.80";
inline constexpr const char* kJpegLSNearLossless = "1.2.840.10008.1.2.4.81";
inline constexpr const char* kRLE = "1.2.840.10008.1.2.5";
}  // namespace xfer

inline constexpr const char* kCTImageStorage = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* kEnhancedCTImageStorage = "1.2.840.10008.5.1.4.1.1.2.1";
inline constexpr const char* kMRImageStorage = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr const char* kEnhancedMRImageStorage = "1.2.840.10008.5.1.4.1.1.4.1";

// Image Orientation (Patient): row cosines, then column cosines.
using Orientation = std::array<double, 6>;
namespace orientation {
inline constexpr Orientation kAxial{1, 0, 0, 0, 1, 0};
inline constexpr Orientation kSagittal{0, 1, 0, 0, 0, -1};  // slice normal -x
inline constexpr Orientation kCoronal{1, 0, 0, 0, 0, -1};   // slice normal +y
// Axial tilted by 20 degrees about the patient's x axis.
Orientation oblique();
// Axial images as scanners write them for other patient positions: feet
// first supine (rows towards the patient's right), prone (rows right,
// columns anterior) and right decubitus (rows posterior, columns right).
inline constexpr Orientation kAxialFeetFirst{-1, 0, 0, 0, 1, 0};  // slice normal -z
inline constexpr Orientation kAxialProne{-1, 0, 0, 0, -1, 0};
inline constexpr Orientation kAxialDecubitus{0, 1, 0, -1, 0, 0};
// A sagittal stack acquired feet first (rows anterior, columns up).
inline constexpr Orientation kSagittalFeetFirst{0, -1, 0, 0, 0, 1};
// Double oblique: a coronal stack turned 15 degrees about z, then 10 about x.
Orientation doubleOblique();
// CT with the gantry tilted by degrees: the images' columns lean in the
// y-z plane while the table (the positions) moves along z.
Orientation gantryTilt(double degrees);
}  // namespace orientation

// A point in patient coordinates (mm; +x left, +y posterior, +z head).
using PatientPoint = std::array<double, 3>;

// A test object whose sides can be told apart in every view: a ball of
// 1000 (radius 26 mm) with three markers of radius 7 mm on the patient's
// left (3000, at x +14), in front (2000, y -14) and towards the head (4000,
// z +14), all centred on the origin; 0 outside.
std::uint16_t markerPhantom(const PatientPoint& p);

// An attribute of one image beyond those every image has (diffusion
// values, temporal positions, makers' private values): tag, value
// representation and the value as DICOM text ("1000", "0\\0.7071\\0.7071").
struct ExtraAttribute {
  std::uint16_t group = 0, element = 0;
  std::string vr, value;
};

// Per frame of a multi-frame object: an attribute inside one functional
// group macro of its per-frame group (Frame Content, MR Diffusion, ...).
struct FrameAttribute {
  std::uint16_t macroGroup = 0, macroElement = 0;
  ExtraAttribute attribute;
};

// A small, fully described series of single-frame images.
struct SyntheticSeriesRecipe {
  std::string patientName = "Test^Patient";  // bytes in specificCharacterSet
  std::string specificCharacterSet;          // e.g. "ISO_IR 100"; none if empty
  std::string patientID = "P1";
  std::string birthDate = "19700101";
  std::string studyInstanceUID;   // generated if empty
  std::string seriesInstanceUID;  // generated if empty
  std::string modality = "CT";
  std::string seriesDescription;
  std::string sopClassUID = kCTImageStorage;  // CT or Enhanced CT (or any single-frame image class)
  std::string transferSyntax = xfer::kExplicitLittle;
  // Per-image override of transferSyntax (empty entries keep the default).
  std::vector<std::string> imageTransferSyntaxes;
  // SOP Instance UIDs per image (generated where absent or empty).
  std::vector<std::string> sopInstanceUIDs;

  int columns = 16, rows = 16, images = 5;
  double spacingX = 1;  // distance between columns
  double spacingY = 1;  // distance between rows
  std::vector<double> zPositions;  // empty: 0, spacingZ, 2 spacingZ, ...
  double spacingZ = 1;
  bool withSliceLocation = true;
  std::vector<std::optional<double>> sliceLocations;  // overrides per image; nullopt omits it
  int bitsAllocated = 16, bitsStored = 12;
  std::optional<int> highBit;  // default bitsStored - 1
  bool pixelSigned = false;
  double rescaleIntercept = -1024;
  // Rescale Slope and Intercept written at all (many MR scanners, and some
  // CT ones, leave them out).
  bool withRescale = true;
  bool shuffleFileOrder = true;  // file names not in slice order
  // Stored value of one sample (bit pattern; truncated to bitsAllocated).
  // Default: a distinct deterministic value per sample (see defaultPixel).
  std::function<std::uint16_t(int image, int row, int col)> pixel;
  // Faster alternative for large images: fills rows x columns samples of one
  // image, row after row. Takes precedence over pixel when set.
  std::function<void(int image, std::uint16_t* samples)> slice;
  std::string fileNamePattern = "IM%04d.dcm";  // formatted with the file number

  // Orientation of the stack; zPositions (or spacingZ) then run along its
  // slice normal (row x column cosines), the volume centred on that line.
  Orientation orientation = orientation::kAxial;
  // The line the positions run along instead of the slice normal (a CT
  // gantry tilt: the table's z axis); unit length.
  std::optional<std::array<double, 3>> stackDirection;
  // Sample values from an object in patient space (markerPhantom), taken
  // at each pixel's position; overrides pixel and slice.
  std::function<std::uint16_t(const PatientPoint&)> phantom;
  // Per-image overrides (a localizer inside the series, an image of another
  // size); absent or empty entries keep the series' values.
  std::vector<std::optional<Orientation>> imageOrientations;
  std::vector<std::optional<std::pair<int, int>>> imageSizes;  // rows, columns
  // Echo Number per image (two echoes at the same positions); none if empty.
  std::vector<int> echoNumbers;
  // The image's own window (Window Center/Width), when set.
  std::optional<double> windowCenter, windowWidth;
  // One enhanced multi-frame object holding every image as a frame, with
  // per-frame Plane Position, shared orientation and pixel measures; the
  // frames in shuffled order when shuffleFileOrder is set (frameOrder).
  bool multiFrame = false;

  // Attributes per image (absent or empty entries add none).
  std::vector<std::vector<ExtraAttribute>> imageAttributes;
  // Per-frame attributes of the multi-frame object, by image.
  std::vector<std::vector<FrameAttribute>> frameAttributes;
  // False: no Image Position or Orientation at all (nor Slice Location).
  bool withPosition = true;
  // Above 0: every file is a Siemens mosaic of this many consecutive images
  // (one volume), tiles row by row in a square grid, the mosaic's position
  // as the scanner writes it (that of a first slice as large as the mosaic).
  int mosaicImages = 0;
  // Mosaics whose slices run against row x column cosines, as Siemens' CSA
  // image header (SliceNormalVector) then says: tile 0 holds the last image.
  bool mosaicNormalReversed = false;
};

// What tells the volumes of a 4-D recipe apart.
enum class VolumeKey {
  Diffusion,           // volume 0 b = 0, the others b = 1000 along directions in turn (standard tags)
  SiemensDiffusion,    // the same in Siemens' private tags only
  TemporalPosition,    // Temporal Position Identifier 1, 2, ...
  Echo,                // Echo Number 1, 2, ... and Echo Time 10, 20, ... ms
  Acquisition,         // Acquisition Number 1, 2, ... (functional series)
  DimensionIndex,      // multi-frame: Dimension Index Values (volume, slice), and b-values
};

// Makes recipe a 4-D series: volumes repeats of its images positions
// (image v * n + i is slice i of volume v, zPositions repeated), told apart
// by key. Returns the label each volume should get.
std::vector<std::string> makeFourDimensional(SyntheticSeriesRecipe& recipe, int volumes, VolumeKey key);

// Which image each frame of the multi-frame object holds.
std::vector<int> frameOrder(const SyntheticSeriesRecipe& recipe);

// The default sample value: distinct for every sample while the series has
// fewer than 2^bitsStored samples.
std::uint16_t defaultPixel(const SyntheticSeriesRecipe& recipe, int image, int row, int col);

// The position of an image along the slice normal of the recipe.
double zPositionOf(const SyntheticSeriesRecipe& recipe, int image);

// Writes the series into dir (created if missing). Returns the file paths in
// slice order (image 0 first); throws std::runtime_error on failure.
std::vector<std::string> writeSyntheticSeries(const SyntheticSeriesRecipe& recipe, const std::string& dir);

}  // namespace tools
