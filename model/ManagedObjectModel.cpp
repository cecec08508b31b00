#include "model/ManagedObjectModel.h"

#include <functional>
#include <stdexcept>

namespace model {
namespace {

using T = AttributeType;

// Window defaults suit CT stored as unsigned 12 bits with rescale intercept
// -1024: centre 40 HU and width 400 HU (a soft-tissue window) in stored values.
constexpr double kDefaultWindowCenter = 1064.0;
constexpr double kDefaultWindowWidth = 400.0;

EntityDescription seriesEntity(bool withPatientID) {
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
  if (withPatientID) e.attributes.push_back({"patientID", T::String, {}});
  return e;
}

EntityDescription imageEntity() {
  return {"Image", {{"sopInstanceUID", T::String, {}}, {"index", T::Integer32, {}}, {"zPosition", T::Float, {}}}};
}

EntityDescription viewerStateEntity(bool withWindow) {
  EntityDescription e{"ViewerState", {
      {"viewDirection", T::Integer32, std::int64_t{0}},
      {"sliceIndexAxial", T::Integer32, {}}, {"sliceIndexSagittal", T::Integer32, {}}, {"sliceIndexCoronal", T::Integer32, {}},
      {"panPositionAxialX", T::Float, {}}, {"panPositionAxialY", T::Float, {}},
      {"panPositionSagittalX", T::Float, {}}, {"panPositionSagittalY", T::Float, {}},
      {"panPositionCoronalX", T::Float, {}}, {"panPositionCoronalY", T::Float, {}},
      {"scale", T::Float, {}},
  }};
  if (withWindow) {
    e.attributes.push_back({"windowCenter", T::Float, kDefaultWindowCenter});
    e.attributes.push_back({"windowWidth", T::Float, kDefaultWindowWidth});
  }
  return e;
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
  static const ManagedObjectModel model("v1.0.4", {seriesEntity(true), imageEntity(), viewerStateEntity(true)});
  return model;
}

const ManagedObjectModel* ManagedObjectModel::version(const std::string& identifier) {
  // The version before "v1.0.4": no window in the viewer state, no Patient ID.
  static const ManagedObjectModel v103("v1.0.3", {seriesEntity(false), imageEntity(), viewerStateEntity(false)});
  if (identifier == current().versionIdentifier()) return &current();
  if (identifier == v103.versionIdentifier()) return &v103;
  return nullptr;
}

std::vector<std::string> ManagedObjectModel::knownVersions() { return {"v1.0.3", "v1.0.4"}; }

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
