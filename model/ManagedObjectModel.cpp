#include "model/ManagedObjectModel.h"

#include <functional>
#include <stdexcept>

namespace model {
namespace {

using T = AttributeType;

// The model's versions, oldest first.
enum class Version { v103, v104, v105, v106 };

EntityDescription seriesEntity(Version version) {
  EntityDescription e{"Series", {
      {"seriesInstanceUID", T::String, {}}, {"seriesDescription", T::String, {}},
      {"seriesModality", T::String, {}}, {"patientName", T::String, {}},
      {"patientBirthDate", T::Date, {}}, {"timeStamp", T::Date, {}},
      {"isDemoSeries", T::Boolean, false}, {"previewImage", T::Transformable, {}},
      {"downloadProgress", T::Integer32, std::int64_t{0}}, {"fileSize", T::Integer64, std::int64_t{0}},
      {"imageAxialSizeX", T::Integer32, {}}, {"imageAxialSizeY", T::Integer32, {}}, {"imageAxialSizeZ", T::Integer32, {}},
      {"imageAxialPixelSpacingX", T::Float, {}}, {"imageAxialPixelSpacingY", T::Float, {}}, {"imageAxialPixelSpacingZ", T::Float, {}},
      {"imageSagittalSizeX", T::Integer32, {}}, {"imageSagittalSizeY", T::Integer32, {}}, {"imageSagittalSizeZ", T::Integer32, {}},
      {"imageSagittalPixelSpacingX", T::Float, {}}, {"imageSagittalPixelSpacingY", T::Float, {}}, {"imageSagittalPixelSpacingZ", T::Float, {}},
      {"imageCoronalSizeX", T::Integer32, {}}, {"imageCoronalSizeY", T::Integer32, {}}, {"imageCoronalSizeZ", T::Integer32, {}},
      {"imageCoronalPixelSpacingX", T::Float, {}}, {"imageCoronalPixelSpacingY", T::Float, {}}, {"imageCoronalPixelSpacingZ", T::Float, {}},
      {"imageBitsAllocated", T::Integer32, {}}, {"imageBitsStored", T::Integer32, {}},
      {"studyInstanceUID", T::String, {}}, {"studyDate", T::Date, {}}, {"seriesDate", T::Date, {}},
      {"seriesTime", T::Date, {}}, {"patientSex", T::String, {}}, {"downloadProgess", T::Float, {}},
  }};
  if (version >= Version::v104) e.attributes.push_back({"patientID", T::String, {}});
  if (version >= Version::v105) {
    // The stored samples' meaning: sign, rescale to modality units,
    // inversion, and the image's own first window (modality units).
    e.attributes.insert(e.attributes.end(), {
        {"pixelRepresentation", T::Integer32, {}}, {"rescaleSlope", T::Float, {}}, {"rescaleIntercept", T::Float, {}},
        {"photometricInterpretation", T::String, {}},
        {"imageWindowCenter", T::Float, {}}, {"imageWindowWidth", T::Float, {}},
        // Image Orientation (Patient) of the acquired stack: row then column cosines.
        {"orientationRowX", T::Float, {}}, {"orientationRowY", T::Float, {}}, {"orientationRowZ", T::Float, {}},
        {"orientationColumnX", T::Float, {}}, {"orientationColumnY", T::Float, {}}, {"orientationColumnZ", T::Float, {}},
        // What the import left out or could not get ("3 images left out: other orientation").
        {"importNote", T::String, {}},
        // Why the last import failed; kept so a failure survives a restart.
        {"importFailure", T::String, {}},
    });
  }
  if (version >= Version::v106) {
    // --- Stacks: volumes of a 4-D series and orientation blocks ---
    // What the stacks are ("volumes", "blocks"; absent: one stack), how many
    // there are, and each one's label, geometry and gaps (StackList.h).
    e.attributes.insert(e.attributes.end(), {
        {"stackKind", T::String, {}}, {"stackCount", T::Integer32, {}}, {"stackList", T::String, {}},
    });
    // --- end of stacks ---
    // --- linked views: the frame of reference and the first slice's position ---
    e.attributes.insert(e.attributes.end(), {
        {"frameOfReferenceUID", T::String, {}}, {"firstImagePositionX", T::Float, {}},
        {"firstImagePositionY", T::Float, {}}, {"firstImagePositionZ", T::Float, {}},
    });
    // --- end of linked views ---
    // ---- Rows told apart, transfers resumed ----
    // Series Number (0020,0011) of the series' files.
    e.attributes.push_back({"seriesNumber", T::Integer32, {}});
    // The transfer was running or waiting when the viewer closed: the next
    // start takes it up again.
    e.attributes.push_back({"transferToResume", T::Boolean, false});
    // ---- end ----
  }
  if (version >= Version::v106) {
    // --- Archives: the archive (by its name in the settings) a series was
    // found in and is retrieved from; absent in libraries of earlier
    // releases (the default archive then) ---
    e.attributes.push_back({"archiveName", T::String, {}});
    // --- end of archives ---
    // --- What an import kept of its source, and how the samples were coded ---
    e.attributes.insert(e.attributes.end(), {
        // Source images that became slices ("63 of 4725 images kept").
        {"imagesKept", T::Integer32, {}},
        // Files that repeated a kept image's SOP Instance UID with other pixels.
        {"repeatedImageUIDs", T::Integer32, {}},
        // A kept image was lossy compressed: the viewer must say so.
        {"lossyCompressed", T::Boolean, {}},
    });
    // --- end of what an import kept ---
  }
  if (version >= Version::v106) {
    // Reformats resampled onto a regular grid (uneven spacing, gantry tilt):
    // the position of their first row along the stack axis, the cosine
    // between that axis and the slice normal, and how far along the axis
    // each acquired column and row lies (mm). Absent: a regular stack.
    e.attributes.insert(e.attributes.end(), {
        {"reformatTop", T::Float, {}}, {"reformatAxisScale", T::Float, {}},
        {"reformatShearColumn", T::Float, {}}, {"reformatShearRow", T::Float, {}},
    });
    // --- end of reformat grid ---
  }
  return e;
}

EntityDescription imageEntity(Version version) {
  EntityDescription e{"Image", {{"sopInstanceUID", T::String, {}}, {"index", T::Integer32, {}}, {"zPosition", T::Float, {}}}};
  if (version >= Version::v105) {
    // The frame of a multi-frame object (1-based) and the position along
    // the slice normal, in millimetres.
    e.attributes.push_back({"frameNumber", T::Integer32, {}});
    e.attributes.push_back({"slicePosition", T::Float, {}});
  }
  if (version >= Version::v106) {
    // --- Stacks: the stack (volume or block) the image is part of, 0-based; absent: the first ---
    e.attributes.push_back({"stackIndex", T::Integer32, {}});
  }
  return e;
}

EntityDescription viewerStateEntity(Version version) {
  EntityDescription e{"ViewerState", {
      {"viewDirection", T::Integer32, std::int64_t{0}},
      {"sliceIndexAxial", T::Integer32, {}}, {"sliceIndexSagittal", T::Integer32, {}}, {"sliceIndexCoronal", T::Integer32, {}},
      {"panPositionAxialX", T::Float, {}}, {"panPositionAxialY", T::Float, {}},
      {"panPositionSagittalX", T::Float, {}}, {"panPositionSagittalY", T::Float, {}},
      {"panPositionCoronalX", T::Float, {}}, {"panPositionCoronalY", T::Float, {}},
      {"scale", T::Float, {}},
  }};
  if (version >= Version::v104) {
    e.attributes.push_back({"windowCenter", T::Float, kDefaultWindowCenter});
    e.attributes.push_back({"windowWidth", T::Float, kDefaultWindowWidth});
  }
  if (version >= Version::v106) {
    // --- Stacks: the volume or block shown, 0-based; absent: the first ---
    e.attributes.push_back({"shownStackIndex", T::Integer32, {}});
    // --- kept measurements ---
    // Lengths, angles and regions of the series, one a line
    // (render/Measurement.h: encodeMeasurements); absent: none.
    e.attributes.push_back({"measurements", T::String, {}});
    // --- end of kept measurements ---
  }
  if (version >= Version::v106) {
    // -- The window's origin --
    // True once the user chose the window (drag, preset, typed); false while
    // it is the series' first window. Absent in a state from an earlier
    // release: a window still at the defaults above was never chosen.
    e.attributes.push_back({"windowChosenByUser", T::Boolean, {}});
  }
  return e;
}

ManagedObjectModel make(const char* identifier, Version version) {
  return ManagedObjectModel(identifier, {seriesEntity(version), imageEntity(version), viewerStateEntity(version)});
}

}  // namespace

int EntityDescription::indexOf(const std::string& attribute) const {
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].name == attribute) return static_cast<int>(i);
  }
  return -1;
}

ManagedObjectModel::ManagedObjectModel(std::string identifier, std::vector<EntityDescription> entities)
    : identifier_(std::move(identifier)), entities_(std::move(entities)) {}

const ManagedObjectModel& ManagedObjectModel::current() {
  static const ManagedObjectModel model = make("v1.0.6", Version::v106);
  return model;
}

const ManagedObjectModel* ManagedObjectModel::version(const std::string& identifier) {
  // "v1.0.5" had no stacks, no archive names, no counts of what an import
  // kept and no lossy mark, and did not know whether the user chose the
  // window; "v1.0.4" no header values, orientation or import notes either;
  // "v1.0.3" also no window in the viewer state and no Patient ID.
  static const ManagedObjectModel v105 = make("v1.0.5", Version::v105);
  static const ManagedObjectModel v104 = make("v1.0.4", Version::v104);
  static const ManagedObjectModel v103 = make("v1.0.3", Version::v103);
  for (const ManagedObjectModel* m : {&current(), &v105, &v104, &v103}) {
    if (identifier == m->versionIdentifier()) return m;
  }
  return nullptr;
}

std::vector<std::string> ManagedObjectModel::knownVersions() { return {"v1.0.3", "v1.0.4", "v1.0.5", "v1.0.6"}; }

std::string ManagedObjectModel::versionHash() const {
  std::string text;
  for (const auto& e : entities_) {
    text += e.name + "{";
    for (const auto& a : e.attributes) text += a.name + ":" + std::to_string(static_cast<int>(a.type)) + ";";
    text += "}";
  }
  // FNV-1a, 64 bits: stable across runs and builds.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

const EntityDescription& ManagedObjectModel::entity(const std::string& name) const {
  for (const auto& e : entities_) {
    if (e.name == name) return e;
  }
  throw std::out_of_range("unknown entity " + name);
}

bool ManagedObjectModel::isCompatibleWithStoreMetadata(const std::optional<std::string>& storeVersionHash) const {
  return storeVersionHash && *storeVersionHash == versionHash();
}

}  // namespace model
