#pragma once
// Searches (QIDO-RS), retrievals (WADO-RS) and the connection test of a
// DICOMweb archive.
#include <QJsonObject>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pacs/Archives.h"
#include "pacs/Outcome.h"
#include "pacs/PatientSearch.h"
#include "pacs/Retrieval.h"
#include "platform/Image.h"

namespace model {
class Series;
}

namespace pacs {

// The text of an attribute of a DICOM JSON data set by its tag ("0020000D"):
// the first value (a person name's alphabetic form); empty when absent.
std::string dicomJsonText(const QJsonObject& dataset, const char* tag);

// Queries of a DICOMweb archive.
class DicomWebSearch {
 public:
  explicit DicomWebSearch(WebArchiveConfig config) : config_(std::move(config)) {}

  // Series of the modality whose patient name matches the pattern (as
  // typed, with a trailing "*"; letter case and accents do not count) and
  // the birth date (yyyyMMdd, or empty), with at least three images (frames
  // counted) and their images. Pages of at most pageSize answers.
  std::vector<std::shared_ptr<model::Series>> run(const std::string& namePattern, const std::string& birthDate,
                                                  const std::string& modality, const std::stop_token& stop = {});
  const Outcome& outcome() const { return outcome_; }
  // The query paths sent by the last run, in order (for tests).
  const std::vector<std::string>& requests() const { return requests_; }

  void setPageSize(int size) { pageSize_ = size > 0 ? size : pageSize_; }
  // Progress as series are checked (one image query each) and a stop asked
  // before each request and while one runs, as for a DIMSE search; a
  // stopped search keeps what it found, with the outcome Cancelled.
  void setWatch(PatientSearch::Watch watch) { watch_ = std::move(watch); }

  // "Test connection": a study query of one answer.
  Outcome test();

 private:
  // Every page of a query; paths end with the query without limit/offset.
  std::vector<QJsonObject> pagedQuery(const std::string& path, const std::stop_token& stop, int maxAnswers);
  std::vector<QJsonObject> seriesMatching(const std::string& namePattern, const std::string& birthDate,
                                          const std::string& modality, const std::stop_token& stop);
  std::shared_ptr<model::Series> seriesWithImages(const QJsonObject& seriesAnswer, const std::stop_token& stop);
  // False (and the outcome Cancelled) once a stop is asked.
  bool goOn(const std::stop_token& stop);
  void told(int checked, int total) const;

  WebArchiveConfig config_;
  Outcome outcome_;
  std::vector<std::string> requests_;
  int pageSize_ = 100;
  PatientSearch::Watch watch_;
};

// What a WADO-RS retrieval asks for: the series (and the instance for one
// image), with the study and patient it belongs to.
struct WadoTarget {
  std::string studyInstanceUID;
  std::string seriesInstanceUID;
  std::string sopInstanceUID;  // empty: the whole series
  std::string patientID;       // empty: any, but one for all
};

// Retrieves the series or image as a multipart body read as it arrives;
// each part is checked like an object of a DIMSE retrieval and written into
// the folder as "<modality>.<SOP Instance UID>". onInstance is called after
// each written file.
RetrievalResult retrieveByWado(const WebArchiveConfig& config, const WadoTarget& target, const std::string& folder,
                               const std::stop_token& stop = {}, const std::function<void(int)>& onInstance = {});

// The archive's own rendering of an image (WADO-RS /rendered) as a picture
// width pixels wide; none when the archive does not offer it.
std::optional<platform::Image> renderedPreview(const WebArchiveConfig& config, const WadoTarget& target, int width,
                                               const std::stop_token& stop = {});

}  // namespace pacs
