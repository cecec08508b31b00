#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pacs/Outcome.h"
#include "platform/Image.h"

namespace model {
class ManagedObjectContext;
class Series;
}  // namespace model

namespace pacs {

class SCU;

// The command object through which the screens and the transfer queue use the
// PACS, and which carries the DICOM file operations of the import. The
// network commands are defined in pacs/, the file operations in import/ (so
// the network layer does not depend on the import).
class PacsCommands {
 public:
  explicit PacsCommands(std::shared_ptr<model::ManagedObjectContext> context = nullptr)
      : managedObjectContext_(std::move(context)) {}

  std::shared_ptr<model::ManagedObjectContext> managedObjectContext() const { return managedObjectContext_; }
  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> c) { managedObjectContext_ = std::move(c); }

  // The outcome of the last network command of this object.
  const Outcome& lastOutcome() const { return lastOutcome_; }

  // ---- DICOM file operations (defined in import/) ----
  // Decodes one DICOM file into a headerless slice file; on failure no slice
  // file is left.
  void decompressDicomFile(const std::string& dicomPath, const std::string& slicePath);
  // A preview of the DICOM file, width pixels wide; also writes the bitmap
  // at dicomPath + ".bmp".
  static std::optional<platform::Image> generateThumbnailFrom(const std::string& dicomPath, int width);
  // Reads sizes, spacings and slice positions of the series' files in
  // seriesFolder (ends with a separator) into the series and its images.
  void getSeriesAndImageInfosFrom(const std::string& seriesFolder, model::Series& series);

  // ---- Network commands (defined in pacs/) ----
  // (declared by the networking code below this line)

 private:
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext_;
  Outcome lastOutcome_;
};

}  // namespace pacs
