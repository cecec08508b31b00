/*
 * Writes a picture as a PNG into the album folder, creating the folder first and naming the file
 * from the given time so that no existing file is replaced. The result carries either the path
 * written or the reason nothing was written.
 */
#include "viewer/PhotoAlbum.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace viewer {

PhotoAlbum::PhotoAlbum(QString folder) : folder_(std::move(folder)) {}

QString PhotoAlbum::defaultFolder() {
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // When the platform reports no pictures location, the home folder's "Pictures" stands in.
  return (pictures.isEmpty() ? QDir::homePath() + "/Pictures" : pictures) + "/Tavrin";
}

SavedPhoto PhotoAlbum::save(const QImage& picture, const QDateTime& now) const {
  SavedPhoto result;
  if (picture.isNull()) {
    result.error = "there is no picture";
    return result;
  }
  if (!QDir().mkpath(folder_)) {
    result.error = "cannot create the folder " + folder_;
    return result;
  }
  const QString stem = folder_ + "/Tavrin " + now.toString("yyyy-MM-dd hh.mm.ss.zzz");
  QString path = stem + ".png";
  // If the timestamped name exists, " (2)" is tried, then " (3)", until a free name is found.
  for (int n = 2; QFileInfo::exists(path); ++n) path = stem + QString(" (%1).png").arg(n);

  // Written under a temporary name and renamed, so a failed write leaves no
  // truncated picture behind.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    result.error = file.errorString();
    return result;
  }
  // Converting to RGB888 drops any alpha channel before encoding.
  if (!picture.convertToFormat(QImage::Format_RGB888).save(&file, "PNG")) {
    // Discards the temporary file so that the later commit is never reached.
    file.cancelWriting();
    result.error = "the picture could not be encoded";
    return result;
  }
  if (!file.commit()) {
    result.error = file.errorString();
    return result;
  }
  result.saved = true;
  result.path = path;
  return result;
}

}  // namespace viewer
