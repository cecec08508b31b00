#pragma once
// The tablet's library list beside the viewer in a window of their own, the
// news already seen and pointed at loopback, the transfer queue running; the
// queue is left idle before the library goes.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/Documents.h"
#include "platform/Idiom.h"
#include "platform/UserDefaults.h"
#include "screens/NewsRule.h"
#include "screens/PatientsViewController.h"
#include "tests/library/LibraryFixture.h"
#include "viewer/DetailViewController.h"

namespace screenstest {

class ListBesideViewerTest : public librarytest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    setenv("TAVRIN_NEWS_URL", "http://127.0.0.1:9/news", 1);
    platform::setIdiom(platform::Idiom::Tablet);
    screens::NewsRule::recordShowing(platform::UserDefaults::standard(), platform::applicationVersion(),
                                     std::chrono::system_clock::now());
    window_ = std::make_unique<QWidget>();
    auto* layout = new QHBoxLayout(window_.get());
    list_ = new screens::PatientsViewController;
    list_->setLibrary(shownLibrary());
    detail_ = new viewer::DetailViewController;
    list_->setDetailViewController(detail_);
    layout->addWidget(list_);
    layout->addWidget(detail_, 1);
    window_->resize(1000, 700);
    window_->show();
    ASSERT_TRUE(pumpUntil([&] { return list_->isViewLoaded(); }, std::chrono::seconds(5)));
    list_->startSeriesTimer();
  }
  void TearDown() override {
    if (list_) {
      list_->transferQueue()->waitUntilIdle(std::chrono::seconds(60));
      list_->stopSeriesTimer();
    }
    window_.reset();
    LibraryTest::TearDown();
  }

  std::unique_ptr<QWidget> window_;
  screens::PatientsViewController* list_ = nullptr;
  viewer::DetailViewController* detail_ = nullptr;
};

}  // namespace screenstest
