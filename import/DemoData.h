#pragma once
#include <functional>
#include <memory>
#include <string>

namespace model {
class Series;
}

namespace import {

// Builds the two demonstration series (a head of 157 and a spine of 80 CT
// images) from the DICOM files that ship with the application: records
// outside the store, like search results, with their files already in the
// series folders, handed to the transfer queue, which imports them without a
// retrieval. Runs on whatever thread calls it.
class DemoData {
 public:
  // Receives each finished series (the transfer queue's append).
  using Sink = std::function<void(std::shared_ptr<model::Series>)>;
  explicit DemoData(Sink sink) : sink_(std::move(sink)) {}

  // The head set, then the spine set.
  void addDemoData();
  // n images from the resources "<imageBaseName>%03d" of type "dcm"; the
  // birth date as "yyyyMMdd". Returns the series handed to the sink.
  std::shared_ptr<model::Series> createDemoDataSet(int count, const std::string& imageBaseName,
                                                   const std::string& seriesInstanceUID,
                                                   const std::string& seriesDescription,
                                                   const std::string& patientName,
                                                   const std::string& patientBirthDate);

  static constexpr const char* kHeadSeriesInstanceUID = "1.2.840.1136.19.2.55.3.2831199178.396.1207053237.473";
  static constexpr const char* kSpineSeriesInstanceUID = "1.2.840.1136.19.2.55.3.2831199178.396.1207053237.123";

 private:
  Sink sink_;
};

}  // namespace import
