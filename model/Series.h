#pragma once
#include <memory>
#include <string>
#include <vector>

#include "model/Direction.h"
#include "model/Record.h"

namespace model {

class Image;
class ViewerState;

// The stack of one direction: its slices' size in pixels (x, y), how many
// there are (z), and the pixel spacing and slice distance in millimetres.
struct StackGeometry {
  std::optional<int> sizeX, sizeY, sizeZ;
  std::optional<float> spacingX, spacingY, spacingZ;
};

// One DICOM series of one patient.
class Series : public Record, public std::enable_shared_from_this<Series> {
 public:
  // A series outside any context (search results, demonstration series);
  // it joins a context with insertObject().
  static std::shared_ptr<Series> create();

  TAVRIN_ATTRIBUTE(std::string, seriesInstanceUID, setSeriesInstanceUID)
  TAVRIN_ATTRIBUTE(std::string, seriesDescription, setSeriesDescription)
  TAVRIN_ATTRIBUTE(std::string, seriesModality, setSeriesModality)
  TAVRIN_ATTRIBUTE(std::string, patientName, setPatientName)
  TAVRIN_ATTRIBUTE(Date, patientBirthDate, setPatientBirthDate)
  TAVRIN_ATTRIBUTE(Date, timeStamp, setTimeStamp)
  TAVRIN_ATTRIBUTE(bool, isDemoSeries, setIsDemoSeries)
  TAVRIN_ATTRIBUTE(platform::Image, previewImage, setPreviewImage)
  TAVRIN_ATTRIBUTE(int, downloadProgress, setDownloadProgress)
  TAVRIN_ATTRIBUTE(std::int64_t, fileSize, setFileSize)
  TAVRIN_ATTRIBUTE(int, imageAxialSizeX, setImageAxialSizeX)
  TAVRIN_ATTRIBUTE(int, imageAxialSizeY, setImageAxialSizeY)
  TAVRIN_ATTRIBUTE(int, imageAxialSizeZ, setImageAxialSizeZ)
  TAVRIN_ATTRIBUTE(float, imageAxialPixelSpacingX, setImageAxialPixelSpacingX)
  TAVRIN_ATTRIBUTE(float, imageAxialPixelSpacingY, setImageAxialPixelSpacingY)
  TAVRIN_ATTRIBUTE(float, imageAxialPixelSpacingZ, setImageAxialPixelSpacingZ)
  TAVRIN_ATTRIBUTE(int, imageSagittalSizeX, setImageSagittalSizeX)
  TAVRIN_ATTRIBUTE(int, imageSagittalSizeY, setImageSagittalSizeY)
  TAVRIN_ATTRIBUTE(int, imageSagittalSizeZ, setImageSagittalSizeZ)
  TAVRIN_ATTRIBUTE(float, imageSagittalPixelSpacingX, setImageSagittalPixelSpacingX)
  TAVRIN_ATTRIBUTE(float, imageSagittalPixelSpacingY, setImageSagittalPixelSpacingY)
  TAVRIN_ATTRIBUTE(float, imageSagittalPixelSpacingZ, setImageSagittalPixelSpacingZ)
  TAVRIN_ATTRIBUTE(int, imageCoronalSizeX, setImageCoronalSizeX)
  TAVRIN_ATTRIBUTE(int, imageCoronalSizeY, setImageCoronalSizeY)
  TAVRIN_ATTRIBUTE(int, imageCoronalSizeZ, setImageCoronalSizeZ)
  TAVRIN_ATTRIBUTE(float, imageCoronalPixelSpacingX, setImageCoronalPixelSpacingX)
  TAVRIN_ATTRIBUTE(float, imageCoronalPixelSpacingY, setImageCoronalPixelSpacingY)
  TAVRIN_ATTRIBUTE(float, imageCoronalPixelSpacingZ, setImageCoronalPixelSpacingZ)
  TAVRIN_ATTRIBUTE(int, imageBitsAllocated, setImageBitsAllocated)
  TAVRIN_ATTRIBUTE(int, imageBitsStored, setImageBitsStored)
  TAVRIN_ATTRIBUTE(std::string, studyInstanceUID, setStudyInstanceUID)
  TAVRIN_ATTRIBUTE(Date, studyDate, setStudyDate)
  TAVRIN_ATTRIBUTE(Date, seriesDate, setSeriesDate)
  TAVRIN_ATTRIBUTE(Date, seriesTime, setSeriesTime)
  TAVRIN_ATTRIBUTE(std::string, patientSex, setPatientSex)
  TAVRIN_ATTRIBUTE(double, downloadProgess, setDownloadProgess)
  TAVRIN_ATTRIBUTE(std::string, patientID, setPatientID)
  TAVRIN_ATTRIBUTE(int, pixelRepresentation, setPixelRepresentation)
  TAVRIN_ATTRIBUTE(double, rescaleSlope, setRescaleSlope)
  TAVRIN_ATTRIBUTE(double, rescaleIntercept, setRescaleIntercept)
  TAVRIN_ATTRIBUTE(std::string, photometricInterpretation, setPhotometricInterpretation)
  TAVRIN_ATTRIBUTE(double, imageWindowCenter, setImageWindowCenter)
  TAVRIN_ATTRIBUTE(double, imageWindowWidth, setImageWindowWidth)
  TAVRIN_ATTRIBUTE(double, orientationRowX, setOrientationRowX)
  TAVRIN_ATTRIBUTE(double, orientationRowY, setOrientationRowY)
  TAVRIN_ATTRIBUTE(double, orientationRowZ, setOrientationRowZ)
  TAVRIN_ATTRIBUTE(double, orientationColumnX, setOrientationColumnX)
  TAVRIN_ATTRIBUTE(double, orientationColumnY, setOrientationColumnY)
  TAVRIN_ATTRIBUTE(double, orientationColumnZ, setOrientationColumnZ)
  TAVRIN_ATTRIBUTE(std::string, importNote, setImportNote)
  TAVRIN_ATTRIBUTE(std::string, importFailure, setImportFailure)
  // Stacks (StackList.h): what they are, how many, and each one's label,
  // geometry and gaps. Absent on a series of one stack.
  TAVRIN_ATTRIBUTE(std::string, stackKind, setStackKind)
  TAVRIN_ATTRIBUTE(int, stackCount, setStackCount)
  TAVRIN_ATTRIBUTE(std::string, stackList, setStackList)
  // Where the series lies in the patient, for linked views: its Frame of
  // Reference UID and the Image Position (Patient) of its first slice.
  TAVRIN_ATTRIBUTE(std::string, frameOfReferenceUID, setFrameOfReferenceUID)
  TAVRIN_ATTRIBUTE(double, firstImagePositionX, setFirstImagePositionX)
  TAVRIN_ATTRIBUTE(double, firstImagePositionY, setFirstImagePositionY)
  TAVRIN_ATTRIBUTE(double, firstImagePositionZ, setFirstImagePositionZ)
  // v1.0.6: rows told apart, transfers resumed
  TAVRIN_ATTRIBUTE(int, seriesNumber, setSeriesNumber)
  TAVRIN_ATTRIBUTE(bool, transferToResume, setTransferToResume)
  // The archive the series was found in (absent: the default archive).
  TAVRIN_ATTRIBUTE(std::string, archiveName, setArchiveName)
  // What an import kept of its source, and whether a kept image was lossy compressed.
  TAVRIN_ATTRIBUTE(int, imagesKept, setImagesKept)
  TAVRIN_ATTRIBUTE(int, repeatedImageUIDs, setRepeatedImageUIDs)
  TAVRIN_ATTRIBUTE(bool, lossyCompressed, setLossyCompressed)
  // The reformats' grid when the import resampled them (ReformatAxis.h).
  TAVRIN_ATTRIBUTE(double, reformatTop, setReformatTop)
  TAVRIN_ATTRIBUTE(double, reformatAxisScale, setReformatAxisScale)
  TAVRIN_ATTRIBUTE(double, reformatShearColumn, setReformatShearColumn)
  TAVRIN_ATTRIBUTE(double, reformatShearRow, setReformatShearRow)

  // One direction's stack, read and written as one value (the stored
  // attributes stay one per direction and axis).
  StackGeometry stack(Direction direction) const;
  void setStack(Direction direction, const StackGeometry& stack);

  // The to-many relationship `images` (a set: no order of its own).
  std::vector<std::shared_ptr<Image>> images() const;
  int imageCount() const;
  void addImagesObject(const std::shared_ptr<Image>& image);
  void removeImagesObject(const std::shared_ptr<Image>& image);
  // The images sorted by one attribute ("zPosition", "index", ...).
  std::vector<std::shared_ptr<Image>> imagesSortedByKey(const std::string& key, bool ascending) const;

  // The to-one relationship `viewerState`.
  std::shared_ptr<ViewerState> viewerState() const;
  void setViewerState(const std::shared_ptr<ViewerState>& state);

  // Not for direct use: records are made by create().
  struct Token {};
  explicit Series(Token);

 private:
  friend class ManagedObjectContext;
  friend class PersistentStore;
  std::vector<std::shared_ptr<Image>> images_;
  std::shared_ptr<ViewerState> viewerState_;
};

// An import counts four steps per image in downloadProgress (one as the
// image arrives, three as the stacks are written); a series is complete,
// ready to show, when every step of every image is done.
constexpr int kProgressStepsPerImage = 4;
bool isComplete(const Series& series);
// How far an import with `progress` steps of `images` images has come, 0..1
// (0 for a series without images).
float progressFraction(int progress, int images);

}  // namespace model
