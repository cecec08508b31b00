// Entry point of window tests: a widgets application on a real X display
// (xvfb-run; QOpenGLWidget cannot run on the offscreen platform) asking for
// OpenGL ES 2.0 like the application does. As in the default main, every
// test process gets its own scratch documents and settings with the PACS
// address on loopback; the user's folders (pictures) point into scratch
// space too, so no test writes into a real home folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <cstdlib>
#include <memory>

#include "tests/support/Scratch.h"
#include "viewer/GlesFormat.h"

namespace {

// XDG user folders (QStandardPaths::PicturesLocation and friends) inside dir.
void useScratchUserFolders(const std::string& dir) {
  const QString root = QString::fromStdString(dir);
  const QString config = root + "/config";
  QDir().mkpath(config);
  QDir().mkpath(root + "/Pictures");
  QFile dirs(config + "/user-dirs.dirs");
  if (dirs.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    dirs.write(QString("XDG_PICTURES_DIR=\"%1/Pictures\"\n").arg(root).toUtf8());
  }
  setenv("XDG_CONFIG_HOME", config.toLocal8Bit().constData(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("TCP_NODELAY", "1", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  viewer::requestGlesDefaultFormat();
  const auto userFolders = std::make_unique<testsupport::ScratchDir>("tavrin-home");
  useScratchUserFolders(userFolders->path());
  QApplication app(argc, argv);
  const auto env = std::make_unique<testsupport::ScratchEnvironment>();
  return RUN_ALL_TESTS();
}
