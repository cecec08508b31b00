#pragma once
#include <optional>
#include <string>
#include <vector>

#include "model/Value.h"

namespace model {

// The window every new viewer state starts with, in stored units (centre
// 40 HU, width 400 HU of an unsigned CT with rescale intercept -1024).
constexpr double kDefaultWindowCenter = 1064.0;
constexpr double kDefaultWindowWidth = 400.0;

struct AttributeDescription {
  std::string name;
  AttributeType type;
  Value defaultValue;  // monostate: no default
};

struct EntityDescription {
  std::string name;  // also the table name
  std::vector<AttributeDescription> attributes;
  int indexOf(const std::string& attribute) const;  // -1 when unknown
};

// A version of the store model "Viewer": its entities and attributes. The
// entity attribute lists of every version are prefixes-with-gaps of the
// current version's lists; records always hold the current version's slots.
class ManagedObjectModel {
 public:
  static const ManagedObjectModel& current();  // "v1.0.6"
  static const ManagedObjectModel* version(const std::string& identifier);
  static std::vector<std::string> knownVersions();

  const std::string& versionIdentifier() const { return identifier_; }
  std::vector<std::string> versionIdentifiers() const { return {identifier_}; }
  // A digest of every entity and attribute: two models with the same hash
  // read and write the same store layout.
  std::string versionHash() const;
  const std::vector<EntityDescription>& entities() const { return entities_; }
  const EntityDescription& entity(const std::string& name) const;
  // Whether a store with these metadata can be opened without migration.
  bool isCompatibleWithStoreMetadata(const std::optional<std::string>& storeVersionHash) const;

  ManagedObjectModel(std::string identifier, std::vector<EntityDescription> entities);

 private:
  std::string identifier_;
  std::vector<EntityDescription> entities_;
};

// Attribute slots of the current model, in table order.
namespace attr {
enum SeriesAttr : int {
  seriesInstanceUID, seriesDescription, seriesModality, patientName, patientBirthDate, timeStamp,
  isDemoSeries, previewImage, downloadProgress, fileSize,
  imageAxialSizeX, imageAxialSizeY, imageAxialSizeZ,
  imageAxialPixelSpacingX, imageAxialPixelSpacingY, imageAxialPixelSpacingZ,
  imageSagittalSizeX, imageSagittalSizeY, imageSagittalSizeZ,
  imageSagittalPixelSpacingX, imageSagittalPixelSpacingY, imageSagittalPixelSpacingZ,
  imageCoronalSizeX, imageCoronalSizeY, imageCoronalSizeZ,
  imageCoronalPixelSpacingX, imageCoronalPixelSpacingY, imageCoronalPixelSpacingZ,
  imageBitsAllocated, imageBitsStored, studyInstanceUID, studyDate, seriesDate, seriesTime,
  patientSex, downloadProgess, patientID,
  pixelRepresentation, rescaleSlope, rescaleIntercept, photometricInterpretation,
  imageWindowCenter, imageWindowWidth,
  orientationRowX, orientationRowY, orientationRowZ, orientationColumnX, orientationColumnY, orientationColumnZ,
  importNote, importFailure,
  // v1.0.6, stacks
  stackKind, stackCount, stackList,
  // v1.0.6, linked views
  frameOfReferenceUID, firstImagePositionX, firstImagePositionY, firstImagePositionZ,
  // v1.0.6: rows told apart, transfers resumed
  seriesNumber, transferToResume,
  // v1.0.6, archives
  archiveName,
  // v1.0.6, what an import kept, and the lossy mark
  imagesKept, repeatedImageUIDs, lossyCompressed,
  // v1.0.6: the reformats' resampled grid.
  reformatTop, reformatAxisScale, reformatShearColumn, reformatShearRow,
  seriesAttrCount
};
enum ImageAttr : int {
  sopInstanceUID, index, zPosition, frameNumber, slicePosition,
  // v1.0.6, stacks
  stackIndex,
  imageAttrCount
};
enum ViewerStateAttr : int {
  viewDirection, sliceIndexAxial, sliceIndexSagittal, sliceIndexCoronal,
  panPositionAxialX, panPositionAxialY, panPositionSagittalX, panPositionSagittalY,
  panPositionCoronalX, panPositionCoronalY, scale, windowCenter, windowWidth,
  // v1.0.6, stacks
  shownStackIndex,
  measurements,  // v1.0.6: kept measurements
  // v1.0.6, the window's origin
  windowChosenByUser,
  viewerStateAttrCount
};
}  // namespace attr

}  // namespace model
