#include "import/LocalSeries.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <QDate>
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "import/DicomValues.h"
#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "platform/Files.h"

namespace import {
namespace {

struct Header {
  std::string path, series, sop, modality, description, patientName, birthDate;
  long instanceNumber = 0;
  std::optional<double> sliceLocation;
  bool image = false;
};

std::string text(DcmDataset& ds, const DcmTagKey& tag) {
  OFString value;
  ds.findAndGetOFStringArray(tag, value);
  return value.c_str();
}

std::optional<Header> readHeaderOf(const std::string& path) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect).bad()) return std::nullopt;
  DcmDataset& ds = *file.getDataset();
  // Names and descriptions in the character set the file declares become
  // UTF-8 (a file that declares none is ASCII and stays as it is).
  if (ds.tagExists(DCM_SpecificCharacterSet)) ds.convertToUTF8();
  Header h;
  h.path = path;
  h.series = text(ds, DCM_SeriesInstanceUID);
  h.sop = text(ds, DCM_SOPInstanceUID);
  h.modality = text(ds, DCM_Modality);
  h.description = text(ds, DCM_SeriesDescription);
  h.patientName = text(ds, DCM_PatientName);
  h.birthDate = text(ds, DCM_PatientBirthDate);
  h.instanceNumber = long(decimalValue(text(ds, DCM_InstanceNumber)));
  if (const std::string loc = text(ds, DCM_SliceLocation); !loc.empty()) h.sliceLocation = decimalValue(loc);
  h.image = ds.tagExists(DCM_PixelData);
  return h;
}

std::optional<Header> readHeader(const std::string& path) {
  // DCMTK can throw on damaged input: such a file is no image of ours.
  try {
    return readHeaderOf(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<model::Date> parseDate(const std::string& yyyymmdd) {
  const QDate date = QDate::fromString(QString::fromStdString(yyyymmdd), "yyyyMMdd");
  if (!date.isValid()) return std::nullopt;
  return model::Date(std::chrono::milliseconds(date.startOfDay().toMSecsSinceEpoch()));
}

}  // namespace

std::variant<LocalSeries, std::string> readLocalSeries(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "\"" + folder + "\" is not a folder";
  std::vector<Header> headers;
  std::set<std::string> seriesUIDs;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileError;
    if (!it->is_regular_file(fileError)) continue;
    auto h = readHeader(it->path().string());
    if (!h || !h->image) continue;
    seriesUIDs.insert(h->series);
    headers.push_back(std::move(*h));
  }
  if (headers.empty()) return "no DICOM image in \"" + folder + "\"";
  if (seriesUIDs.size() > 1)
    return "\"" + folder + "\" holds images of " + std::to_string(seriesUIDs.size()) + " series; import one at a time";
  const Header& first = headers.front();
  if (!model::layout::isValidUID(first.series)) return "invalid Series Instance UID \"" + first.series + "\"";
  if (!isValidModality(first.modality)) return "invalid modality \"" + first.modality + "\"";
  std::set<std::string> sops;
  for (const auto& h : headers) {
    if (!model::layout::isValidUID(h.sop)) return "invalid SOP Instance UID \"" + h.sop + "\" in " + h.path;
    if (h.modality != first.modality) return "images of more than one modality in \"" + folder + "\"";
    if (!sops.insert(h.sop).second) return "SOP Instance UID " + h.sop + " occurs twice";
  }
  std::stable_sort(headers.begin(), headers.end(), [](const Header& a, const Header& b) {
    return a.instanceNumber != b.instanceNumber ? a.instanceNumber < b.instanceNumber : a.path < b.path;
  });

  LocalSeries local;
  local.series = model::Series::create();
  model::Series& s = *local.series;
  s.setSeriesInstanceUID(first.series);
  s.setSeriesDescription(first.description);
  s.setSeriesModality(first.modality);
  s.setPatientName(first.patientName);
  if (auto date = parseDate(first.birthDate)) s.setPatientBirthDate(*date);
  s.setTimeStamp(std::chrono::system_clock::now());
  s.setImageAxialSizeZ(static_cast<int>(headers.size()));
  s.setDownloadProgress(0);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    auto image = model::Image::create();
    image->setIndex(static_cast<int>(i));
    image->setSopInstanceUID(headers[i].sop);
    image->setZPosition(static_cast<float>(headers[i].sliceLocation.value_or(double(i))));
    s.addImagesObject(image);
    local.files.push_back(headers[i].path);
  }
  return local;
}

std::string copyIntoSeriesFolder(const LocalSeries& local) {
  namespace fs = std::filesystem;
  model::Series& s = *local.series;
  const std::string folder = model::layout::seriesFolderPath(s.seriesInstanceUID().value_or(""));
  if (!platform::createDirectory(folder)) return "could not create " + folder;
  const auto images = s.imagesSortedByKey("index", true);
  const std::string modality = s.seriesModality().value_or("");
  for (std::size_t i = 0; i < images.size() && i < local.files.size(); ++i) {
    const std::string target = folder + model::layout::dicomFileName(modality, images[i]->sopInstanceUID().value_or(""));
    // A copy, not a second name: whatever later writes into the series
    // folder must never reach the user's own files.
    std::error_code ec;
    fs::copy_file(local.files[i], target, fs::copy_options::overwrite_existing, ec);
    if (ec) return "could not copy " + local.files[i] + ": " + ec.message();
  }
  s.setDownloadProgress(static_cast<int>(images.size()));
  return {};
}

}  // namespace import
