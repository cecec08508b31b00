#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pacs/KeyMap.h"
#include "pacs/Outcome.h"
#include "pacs/SearchMethodMemory.h"

namespace model {
class Series;
}

namespace pacs {

class SCU;
struct FindResult;

// The series a search found, and how it went: a failed or stopped search
// keeps what arrived before.
struct [[nodiscard]] SeriesSearchResult {
  std::vector<std::shared_ptr<model::Series>> series;
  platform::Outcome outcome;
};

// The search for one modality's series of a patient. It asks relationally
// first (one series-level query by the patient's keys); when the PACS turns
// that down, or its answer shows it did not match on the patient's keys, it
// walks the hierarchy instead, and remembers per PACS which way works.
class PatientSearch {
 public:
  // Queries go through scu; the Query/Retrieve Level of each is appended to
  // queryLog.
  PatientSearch(SCU& scu, std::vector<std::string>& queryLog) : scu_(scu), queryLog_(queryLog) {}

  // Series with at least three images (frames of a multi-frame object each
  // counted), with their images; keys are DICOM matching values (empty
  // matches all).
  [[nodiscard]] SeriesSearchResult run(const OFString& name, const OFString& birthDate, const OFString& modality);

  // Specific Character Set sent with every query ("ISO_IR 192" for a name
  // in UTF-8); none by default.
  void setCharacterSet(OFString characterSet) { characterSet_ = std::move(characterSet); }

  // A patient with thousands of series takes one image query each: told
  // after each series (checked so far, of how many), and asked before each
  // whether to stop (the outcome is then Cancelled, with what was found).
  struct Watch {
    std::function<bool()> stopped;
    std::function<void(int checked, int total)> progress;
  };
  void setWatch(Watch watch) { watch_ = std::move(watch); }

  // How the last run asked.
  SearchMethod method() const { return method_; }

  // Whether a response of a series-level query by these keys is one the PACS
  // could have matched on them (lenient: letter case, implicit trailing
  // wildcard, '^' or space between name components).
  static bool responseMatchesPatientKeys(const KeyMap& response, const OFString& name, const OFString& birthDate);

 private:
  // Series of one patient/study/series path of the walk: the attributes of
  // the levels above the images.
  using SeriesAttributes = KeyMap;

  // One query; its failure, if any, becomes the search's outcome.
  FindResult find(const KeyMap& keys);
  // false when the PACS turned the relational query down.
  bool relational(const OFString& name, const OFString& birthDate, const OFString& modality,
                  std::vector<std::shared_ptr<model::Series>>& result);
  void hierarchical(const OFString& name, const OFString& birthDate, const OFString& modality,
                    std::vector<std::shared_ptr<model::Series>>& result);
  // The studies of the patients by these keys, each with the patient's
  // attributes (name, birth date, Patient ID) and its Study Instance UID.
  std::vector<KeyMap> studiesOf(const OFString& name, const OFString& birthDate);
  // The image responses of a series of the walk (invalid UIDs dropped).
  std::vector<KeyMap> imagesOf(const SeriesAttributes& series);
  void noteFailure(const platform::Outcome& query);
  // Before the image query of a series: false (and the outcome Cancelled)
  // when the watch says stop.
  bool goOn();
  void told(int checked, int total) const;

  SCU& scu_;
  std::vector<std::string>& queryLog_;
  Watch watch_;
  OFString characterSet_;
  Outcome outcome_;
  SearchMethod method_ = SearchMethod::Relational;
  // The relational answer was checked against a name or birth date.
  bool relationalConfirmed_ = false;
  // The first query of the walk was answered.
  bool walkAnswered_ = false;
};

}  // namespace pacs
