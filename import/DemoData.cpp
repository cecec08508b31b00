/*
 * Builds demonstration series from DICOM files bundled as resources. For each image it creates an
 * Image record and copies the resource's bytes into the series folder under the file name the
 * storage layout gives. It then makes a thumbnail from the middle file and counts the image as
 * downloaded. The finished series goes to the sink, and is also returned to the caller.
 */
#include "import/DemoData.h"

#include <QDate>
#include <QDateTime>
#include <chrono>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Resources.h"

namespace import {

namespace {

// Parsed strictly as "yyyyMMdd": a wrong length or an impossible day gives no date. A valid date
// becomes the milliseconds since the epoch at midnight local time on that day.
std::optional<model::Date> parseBirthDate(const std::string& text) {
  const QDate date = QDate::fromString(QString::fromStdString(text), "yyyyMMdd");
  if (!date.isValid()) return std::nullopt;
  return model::Date(std::chrono::milliseconds(QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch()));
}

}  // namespace

// The two base names give resources "000" to "156" for the head and "spine000" to "spine079" for
// the spine.
void DemoData::addDemoData() {
  createDemoDataSet(157, "", kHeadSeriesInstanceUID, "CT", "Head Data", "19790913");
  createDemoDataSet(80, "spine", kSpineSeriesInstanceUID, "CT", "Spine Data", "19530224");
}

std::shared_ptr<model::Series> DemoData::createDemoDataSet(int count, const std::string& imageBaseName,
                                                           const std::string& seriesInstanceUID,
                                                           const std::string& seriesDescription,
                                                           const std::string& patientName,
                                                           const std::string& patientBirthDate) {
  // The UID is checked first, so an invalid one creates no folder and no files.
  if (!model::layout::isValidUID(seriesInstanceUID)) {
    platform::logf("demo series not made: invalid Series Instance UID \"%s\"", seriesInstanceUID.c_str());
    return nullptr;
  }
  auto series = model::Series::create();
  series->setSeriesInstanceUID(seriesInstanceUID);
  series->setSeriesDescription(seriesDescription);
  series->setPatientName(patientName);
  series->setPatientBirthDate(parseBirthDate(patientBirthDate));
  series->setSeriesModality(std::string("CT"));
  // The slice count is set to count at once, whether or not every resource turns out to exist.
  series->setImageAxialSizeZ(count);
  series->setIsDemoSeries(true);
  series->setTimeStamp(std::chrono::system_clock::now());

  const std::string folder = model::layout::seriesFolderPath(seriesInstanceUID);
  platform::createDirectory(folder);

  // Image i gets the decimal text of i as its SOP Instance UID, and that same text names its
  // target file.
  for (int i = 0; i < count; ++i) {
    auto image = model::Image::create();
    image->setIndex(i);
    image->setSopInstanceUID(std::to_string(i));
    series->addImagesObject(image);

    const std::string target = folder + model::layout::dicomFileName("CT", std::to_string(i));
    // A missing resource copies nothing; its slice stays empty.
    if (const auto resource = platform::pathForResource(platform::format("%s%03d", imageBaseName.c_str(), i), "dcm")) {
      if (const auto bytes = platform::readFile(*resource)) {
        if (!platform::writeFileAtomically(target, bytes->data(), bytes->size()))
          platform::logf("could not write %s", target.c_str());
      }
    }
    // The middle image is count / 2: 78 of 157 and 40 of 80. Its file was written earlier in this
    // same pass, so the thumbnail exists only if that resource was found.
    if (i == count / 2) {
      // The bitmap of the middle image stays in the folder.
      if (auto preview = pacs::PacsCommands::generateThumbnailFrom(target, 128)) series->setPreviewImage(*preview);
    }
    // Progress reaches count after the last pass even when resources were missing.
    series->setDownloadProgress(i + 1);
  }
  // The series is returned whether or not a sink was given.
  if (sink_) sink_(series);
  return series;
}

}  // namespace import
