// Closing the window and quitting: the library is saved, a failed save is
// shown and the window stays open until the user decides.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <csignal>

#include "app/AppDelegate.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "platform/Idiom.h"
#include "platform/Threads.h"
#include "tests/screens/QuietStart.h"

namespace {

using namespace std::chrono_literals;

// Writes to files fail while it lives (the file size limit of the process
// set to nothing), as on a full disk; nothing else of the process changes.
class FullDisk {
 public:
  FullDisk() {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit none = previous_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

std::shared_ptr<model::Series> addSeries(const std::shared_ptr<model::ManagedObjectContext>& context,
                                         const std::string& uid) {
  auto series = model::Series::create();
  series->setSeriesInstanceUID(uid);
  series->setPatientName(std::string("Closing^Test"));
  series->setTimeStamp(std::chrono::system_clock::now());
  context->insertObject(series);
  return series;
}

TEST(Quit, AFailedSaveAtTheWindowsCloseIsShownAndTheWindowStaysUntilTheUserDecides) {
  screenstest::startQuietly(screenstest::News::Due);
  app::AppDelegate delegate;
  ASSERT_TRUE(delegate.didFinishLaunching());
  const auto context = delegate.managedObjectContext();
  addSeries(context, "1.2.826.0.1.3680043.9.7104.77.1");
  {
    const FullDisk full;
    EXPECT_FALSE(delegate.window()->close()) << "kept open: the change is not on disk";
  }
  auto* box = delegate.window()->findChild<QMessageBox*>("saveFailed");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "The library could not be saved.");
  EXPECT_TRUE(context->hasChanges());

  // "Keep Open": nothing happens; with room on the disk again the close saves.
  for (QAbstractButton* button : box->buttons()) {
    if (button->objectName() != "closeAnyway") {
      button->click();
      break;
    }
  }
  QApplication::processEvents();
  EXPECT_TRUE(delegate.window()->close());
  EXPECT_FALSE(context->hasChanges());
}

TEST(Quit, CloseAnywayClosesWithoutTheSave) {
  screenstest::startQuietly(screenstest::News::Due);
  app::AppDelegate delegate;
  ASSERT_TRUE(delegate.didFinishLaunching());
  addSeries(delegate.managedObjectContext(), "1.2.826.0.1.3680043.9.7104.77.2");
  delegate.window()->show();
  {
    const FullDisk full;
    delegate.window()->close();
  }
  auto* box = delegate.window()->findChild<QMessageBox*>("saveFailed");
  ASSERT_TRUE(box);
  EXPECT_TRUE(delegate.window()->isVisible());
  box->findChild<QAbstractButton*>("closeAnyway")->click();
  platform::runMainLoopUntil([&] { return !delegate.window()->isVisible(); }, 5s);
  EXPECT_FALSE(delegate.window()->isVisible());
}

}  // namespace
