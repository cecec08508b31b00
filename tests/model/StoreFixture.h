/*
 * Gives each store test its own scratch folder holding one SQLite store file, a way to open that
 * file and a builder for series. open() adds the file to a new coordinator for the chosen model,
 * which is the current one by default, and wraps it in a context. Each call therefore yields a
 * separate context on the same file. If the store can't be added, open() records a test failure
 * and returns null.
 */
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/ViewerState.h"
#include "tests/support/Scratch.h"

namespace testsupport {

// A store file in a scratch folder, opened with a chosen model version.
class StoreFixture : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/Viewer.sqlite"; }

  std::shared_ptr<model::ManagedObjectContext> open(const model::ManagedObjectModel& m =
                                                        model::ManagedObjectModel::current()) {
    auto coordinator = std::make_shared<model::PersistentStoreCoordinator>(m);
    if (const auto added = coordinator->addPersistentStore(path()); !added) {
      ADD_FAILURE() << added.error.message << " " << added.error.userInfo;
      return nullptr;
    }
    auto created = model::ManagedObjectContext::create(coordinator);
    EXPECT_TRUE(created.value) << created.outcome.error.message << " " << created.outcome.error.userInfo;
    return created.value;
  }

  static std::shared_ptr<model::Series> makeSeries(const std::string& uid, int images, model::Date stamp) {
    auto s = model::Series::create();
    s->setSeriesInstanceUID(uid);
    s->setPatientName("Doe^" + uid);
    s->setSeriesModality("CT");
    s->setTimeStamp(stamp);
    s->setImageAxialSizeZ(images);
    for (int i = 0; i < images; ++i) {
      auto img = model::Image::create();
      img->setIndex(i);
      img->setSopInstanceUID(uid + "." + std::to_string(i + 1));
      // Positions count down from the image count, so for 3 images the indexes 0, 1 and 2 sit at z
      // 3, 2 and 1, and an ascending z sort reverses index order.
      img->setZPosition(static_cast<float>(images - i));
      s->addImagesObject(img);
    }
    return s;
  }

  ScratchDir dir_{"tavrin-store"};
};

}  // namespace testsupport
