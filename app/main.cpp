// tavrin-viewer: runs the application loop with AppDelegate.
#include <QApplication>
#include <QCommandLineParser>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/AppDelegate.h"
#include "pacs/Dictionary.h"
#include "pacs/ToolkitLog.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "platform/Idiom.h"
#include "platform/Log.h"
#include "platform/Signals.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/CommandLineOpening.h"
#include "screens/PatientsViewController.h"
#include "viewer/GlesFormat.h"

namespace {

// Saves a picture of the window once the first screen has settled (no
// transfer running or waiting, or after a minute at most), then quits.
void screenshotWhenSettled(app::AppDelegate& delegate, const QString& path) {
  auto* timer = new QTimer(qApp);
  auto started = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [&delegate, path, timer, started] {
    *started += 1;
    const bool idle = delegate.patientViewController() && delegate.patientViewController()->isIdle();
    if ((*started < 6 || !idle) && *started < 240) return;  // at least 1.5 s, at most 60 s
    timer->stop();
    const QPixmap shot = delegate.window()->grab();
    if (shot.save(path, "PNG")) {
      platform::logf("screenshot: %s", path.toLocal8Bit().constData());
    } else {
      platform::logf("could not save the screenshot to %s", path.toLocal8Bit().constData());
    }
    QApplication::quit();
  });
  timer->start(250);
}

// The window as a picture, with the messages shown over it (a failed
// opening's) where they stand.
QPixmap windowPicture(QWidget& window) {
  QPixmap shot = window.grab();
  QPainter painter(&shot);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box || !box->isVisible()) continue;
    QPoint at = box->geometry().topLeft() - window.geometry().topLeft();
    at.setX(std::clamp(at.x(), 0, std::max(0, shot.width() - box->width())));
    at.setY(std::clamp(at.y(), 0, std::max(0, shot.height() - box->height())));
    painter.drawPixmap(at, box->grab());
  }
  return shot;
}

// Saves a picture of the window once what the command line named is shown
// (its first frame drawn), or its opening failed, then quits: 0 when shown.
void screenshotWhenOpened(app::AppDelegate& delegate, const QString& path, const QString& problem) {
  QTimer::singleShot(problem.isEmpty() ? 500 : 250, qApp, [&delegate, path, problem] {
    if (windowPicture(*delegate.window()).save(path, "PNG")) {
      platform::logf("screenshot: %s", path.toLocal8Bit().constData());
    } else {
      platform::logf("could not save the screenshot to %s", path.toLocal8Bit().constData());
    }
    QApplication::exit(problem.isEmpty() ? 0 : 1);
  });
}

// Opens the series and paths named on the command line; a failure is told
// in a message over the window (unless the opening told it already).
void openFromCommandLine(app::AppDelegate& delegate, const QStringList& items, std::optional<QString> screenshot) {
  auto* opening = new screens::CommandLineOpening(delegate.patientViewController());
  opening->open(items, [&delegate, screenshot](const QString& problem) {
    if (!problem.isEmpty()) {
      std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
      // One list: each call of topLevelWidgets() makes a new one.
      const QWidgetList windows = QApplication::topLevelWidgets();
      const bool told = std::ranges::any_of(
          windows, [](QWidget* w) { return qobject_cast<QMessageBox*>(w) && w->isVisible(); });
      if (!told) {
        auto* box = new QMessageBox(QMessageBox::Warning, "Tavrin Viewer", problem, QMessageBox::Ok, delegate.window());
        box->setObjectName("commandLineMessage");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
      }
    }
    if (screenshot) screenshotWhenOpened(delegate, *screenshot, problem);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the re-slicing keeps a file open per row and
  // column, and growing the table later would stall a threaded process.
  platform::reserveOpenFiles(4096);
  // A file-size limit fails the write that crosses it (reported like any
  // write error) instead of ending the app without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  pacs::useStandardDictionaries();
  pacs::routeToolkitLog();
  setenv("TCP_NODELAY", "1", 0);  // DCMTK stalls on delayed ACKs without it
  viewer::requestGlesDefaultFormat();
  QApplication qapp(argc, argv);
  viewer::fallBackUnlessGlesWorks();
  QApplication::setApplicationName("Tavrin Viewer");
  QApplication::setOrganizationName("Tavrin");
  QApplication::setApplicationVersion(QString::fromStdString(platform::applicationVersion()));

  QCommandLineParser parser;
  parser.setApplicationDescription("Tavrin Viewer: CT and MR series from a PACS, in three directions.");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption documents("documents", "Documents directory (the library).", "DIR");
  const QCommandLineOption settings("settings", "Settings file.", "FILE");
  const QCommandLineOption idiom("idiom", "Layout: tablet or phone.", "tablet|phone");
  const QCommandLineOption screenshot(
      "screenshot", "Save a picture of the window once settled (once what is named is shown), then quit.", "FILE");
  parser.addOptions({documents, settings, idiom, screenshot});
  parser.addPositionalArgument(
      "items", "Stored Series Instance UIDs to show; folders, DICOMDIR files or archives to open.", "[PATH|UID]...");
  parser.process(qapp);

  if (parser.isSet(documents)) platform::setDocumentsDirectory(parser.value(documents).toStdString());
  if (parser.isSet(settings)) platform::UserDefaults::setStandardFile(parser.value(settings).toStdString());
  if (parser.isSet(idiom)) {
    const QString v = parser.value(idiom).toLower();
    if (v != "tablet" && v != "phone") {
      std::fprintf(stderr, "--idiom must be tablet or phone\n");
      return 2;
    }
    platform::setIdiom(v == "phone" ? platform::Idiom::Phone : platform::Idiom::Tablet);
  } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QSize s = screen->availableSize();
    platform::setIdiom(platform::idiomForScreen(s.width(), s.height()));
  }

  app::AppDelegate delegate;
  if (const auto launched = delegate.didFinishLaunching(); !launched) {
    // Nothing is deleted or overwritten: the library stays as it is on disk.
    QMessageBox::critical(nullptr, "Tavrin Viewer",
                          QString("The library could not be opened.\n\n%1").arg(QString::fromStdString(launched.message)));
    return 1;
  }
  platform::LifeCycleMonitor lifeCycle(delegate);
  // Logging out of the desktop (SIGTERM), a hang-up or Ctrl+C quit as the
  // window's close does: the quit saves the library.
  const platform::TerminationSignals quitOnSignal([&delegate](int signal) {
    platform::logf("signal %d: quitting", signal);
    platform::runOnMainThread([&delegate] { delegate.quitWithoutAsking(); });
  });
  delegate.window()->show();
  lifeCycle.moveTo(platform::LifeCycleMonitor::State::Active);
  const QStringList items = parser.positionalArguments();
  if (!items.isEmpty()) {
    openFromCommandLine(delegate, items,
                        parser.isSet(screenshot) ? std::optional<QString>(parser.value(screenshot)) : std::nullopt);
  } else if (parser.isSet(screenshot)) {
    screenshotWhenSettled(delegate, parser.value(screenshot));
  }
  const int status = qapp.exec();
  // Searches, previews and other background work end before the process.
  platform::Workers::shared().stopAndJoin();
  return status;
}
