#pragma once
// The saved-photos album: the user's pictures folder, subfolder "Tavrin".
// Screenshots are written there as PNG files with a timestamped name.
#include <QDateTime>
#include <QImage>
#include <QString>

namespace viewer {

struct SavedPhoto {
  bool saved = false;
  QString path;   // the file written (when saved)
  QString error;  // why nothing was written (when not)
};

class PhotoAlbum {
 public:
  // The album folder; by default the pictures location + "/Tavrin".
  explicit PhotoAlbum(QString folder = defaultFolder());
  static QString defaultFolder();
  const QString& folder() const { return folder_; }

  // Writes the picture as "Tavrin yyyy-MM-dd hh.mm.ss.zzz.png" (a suffix
  // keeps names unique). Never replaces an existing file.
  SavedPhoto save(const QImage& picture, const QDateTime& now = QDateTime::currentDateTime()) const;

 private:
  QString folder_;
};

}  // namespace viewer
