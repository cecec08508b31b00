#pragma once
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pacs/Archives.h"
#include "pacs/KeyMap.h"
#include "pacs/Outcome.h"
#include "pacs/Retrieval.h"
#include "pacs/PatientSearch.h"
#include "pacs/SearchMethodMemory.h"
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

  // The archive the network commands reach: the default archive of the
  // settings at the moment of each command unless one is set.
  void setArchive(Archive archive) { archive_ = std::move(archive); }
  Archive archive() const;
  // The archive of that name in the settings (the default for an empty
  // name); none when no archive has that name.
  static std::optional<Archive> archiveNamed(const std::string& name);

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
  // A new SCU from the settings as they are now. The caller owns it.
  static std::unique_ptr<SCU> createSCU();
  // A text value of a PACS as UTF-8 (values arrive decoded by their
  // character set; bytes that are no UTF-8 are read as ISO 8859-1).
  static std::string getAsNSString(OFString value);
  // The one rule for the name key of a search, for the search screen and
  // the command line alike: the text as typed (UTF-8), control characters
  // and backslashes as "?", a trailing "*".
  static std::string nameKeyFor(const std::string& typed);

  // Series of the patient (at least three images each) with their images,
  // in no store context. Name and birth date as DICOM matching values
  // (birth date yyyyMMdd). A name with non-ASCII characters is sent in
  // UTF-8 (ISO_IR 192); when that finds nothing, with wildcards in their
  // place, and the answers are filtered by the decoded name, ignoring case
  // and accents. A failed search keeps what arrived, with its outcome.
  [[nodiscard]] SeriesSearchResult findPatientsWithName(const std::string& name, const std::string& birthDate,
                                                        const std::string& modality);
  // CT series first, then MR series; the outcome is the first failure.
  [[nodiscard]] SeriesSearchResult findPatientsWithName(const std::string& name, const std::string& birthDate);
  // Retrieves the series into the folder as "<modality>.<SOP Instance UID>"
  // files, by the method of "RetrieveMethod", over TLS when "UseTLS" is on.
  // The upper-level keys, when known, let strict archives find it; only
  // objects of that series (and study and patient) are written. A final
  // warning with images received is a success whose message says "n of N
  // images arrived". The token stops it (C-CANCEL, outcome Cancelled).
  [[nodiscard]] RetrievalResult moveSeries(const std::string& seriesInstanceUID, const std::string& path,
                                           const std::string& studyInstanceUID = {}, const std::string& patientID = {},
                                           std::stop_token stop = {});
  // Retrieves one image into the folder.
  [[nodiscard]] RetrievalResult moveImageWith(const std::string& sopInstanceUID, const std::string& path,
                                              const std::string& studyInstanceUID = {},
                                              const std::string& seriesInstanceUID = {},
                                              const std::string& patientID = {});
  // A C-ECHO to the configured PACS, or a query of one study of a DICOMweb
  // archive ("Test connection").
  [[nodiscard]] platform::Outcome echo();
  // The archive's own rendering of the image, width pixels wide, where a
  // DICOMweb archive offers it; none otherwise.
  std::optional<platform::Image> renderedImageWith(const std::string& sopInstanceUID, const std::string& studyInstanceUID,
                                                   const std::string& seriesInstanceUID, int width);

  // How the last search asked (the method of its last modality), and the
  // Query/Retrieve Level of each C-FIND it made, in order; each C-FIND is
  // one association.
  SearchMethod lastSearchMethod() const { return lastSearchMethod_; }
  const std::vector<std::string>& lastSearchQueries() const { return lastSearchQueries_; }
  // Progress and stop for the searches that follow (see PatientSearch):
  // each modality's search tells its own count.
  void setSearchWatch(PatientSearch::Watch watch) { searchWatch_ = std::move(watch); }

 private:
  RetrievalResult move(const KeyMap& keys, const std::string& path, std::stop_token stop);
  SeriesSearchResult searchWeb(const WebArchiveConfig& web, const std::string& name, const std::string& birthDate,
                               const std::string& modality);
  SeriesSearchResult searchDimse(const PacsConfig& config, const std::string& name, const std::string& birthDate,
                                 const std::string& modality);
  // One modality's search; appends to lastSearchQueries_.
  SeriesSearchResult search(const std::string& name, const std::string& birthDate, const std::string& modality);

  std::shared_ptr<model::ManagedObjectContext> managedObjectContext_;
  std::optional<Archive> archive_;
  SearchMethod lastSearchMethod_ = SearchMethod::Relational;
  std::vector<std::string> lastSearchQueries_;
  PatientSearch::Watch searchWatch_;
};

}  // namespace pacs
