#pragma once
// The library list in a window of its own, as a tablet shows it (the viewer,
// or what holds it, beside the list) or as a phone does (the list at the
// bottom of a navigation stack).
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QSize>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

#include "library/Library.h"
#include "library/TransferQueue.h"
#include "platform/Idiom.h"
#include "platform/Threads.h"
#include "screens/NavigationController.h"
#include "screens/PatientsViewController.h"
#include "tests/library/LibraryFixture.h"
#include "tests/screens/QuietStart.h"
#include "viewer/DetailViewController.h"

namespace screenstest {

class LibraryWindow {
 public:
  // What goes beside the list, given the viewer; the viewer itself unless said.
  using BesideList = std::function<QWidget*(viewer::DetailViewController*)>;

  // Built and not yet shown, so a test can set the list up first.
  static std::unique_ptr<LibraryWindow> tablet(library::Library* library, QSize size = QSize(1000, 700),
                                               const BesideList& besideList = {}) {
    auto built = std::unique_ptr<LibraryWindow>(new LibraryWindow(library, size));
    built->detail = new viewer::DetailViewController;
    built->list->setDetailViewController(built->detail);
    built->layout_->addWidget(built->list);
    built->layout_->addWidget(besideList ? besideList(built->detail) : built->detail, 1);
    return built;
  }
  static std::unique_ptr<LibraryWindow> phone(library::Library* library, QSize size = QSize(400, 760)) {
    platform::setIdiom(platform::Idiom::Phone);
    auto built = std::unique_ptr<LibraryWindow>(new LibraryWindow(library, size));
    built->navigation = new screens::NavigationController(built->list);
    built->layout_->addWidget(built->navigation);
    return built;
  }

  // Shows the window; whether the list loaded its view in time.
  [[nodiscard]] bool show() {
    window->show();
    return platform::runMainLoopUntil([&] { return list->isViewLoaded(); }, std::chrono::seconds(5));
  }

  // The queue is left idle before the widgets go.
  ~LibraryWindow() {
    list->transferQueue()->waitUntilIdle(std::chrono::seconds(60));
    list->stopSeriesTimer();
  }

  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  screens::PatientsViewController* list = nullptr;
  viewer::DetailViewController* detail = nullptr;          // a tablet's
  screens::NavigationController* navigation = nullptr;     // a phone's

 private:
  LibraryWindow(library::Library* library, QSize size) : layout_(new QHBoxLayout(window.get())) {
    list = new screens::PatientsViewController;
    list->setLibrary(library);
    window->resize(size);
  }
  QHBoxLayout* layout_;
};

// A library of its own with the tablet's list beside the viewer, shown, and
// the transfer queue running.
class ListBesideViewerTest : public librarytest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    startQuietly();
    shown_ = LibraryWindow::tablet(shownLibrary());
    list_ = shown_->list;
    detail_ = shown_->detail;
    ASSERT_TRUE(shown_->show());
    list_->startSeriesTimer();
  }
  void TearDown() override {
    shown_.reset();
    LibraryTest::TearDown();
  }

  std::unique_ptr<LibraryWindow> shown_;
  screens::PatientsViewController* list_ = nullptr;
  viewer::DetailViewController* detail_ = nullptr;
};

}  // namespace screenstest
