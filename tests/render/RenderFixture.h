/*
 * Gives renderer tests a fixture that builds an ES2Renderer on a fresh EGL context for each test,
 * a store created on first use inside a scratch directory, and series whose three stack geometries
 * are set by hand. makeRenderer can be called again with another size or framebuffer mode,
 * replacing both context and renderer. writeSlice puts raw samples where the storage layout
 * expects a series' slices, apart from the store, so tests choose which files exist and how long
 * they are.
 */
#pragma once
// A renderer on a headless drawable, a scratch store and slice files written
// in the library's format, for the gl-labelled renderer tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Files.h"
#include "render/ES2Renderer.h"
#include "tests/support/EglContext.h"
#include "tests/support/Scratch.h"

namespace rendertest {

using Sample = std::function<std::uint16_t(int row, int col)>;

// Writes one slice file (little-endian, rows from the top) of a series.
inline bool writeSlice(const std::string& uid, const char* prefix, int index, int width, int height,
                       const Sample& sample, int rows = -1) {
  // Rows default to the full height; fewer writes a short file, e.g. width 32 and rows 10 gives
  // 640 bytes instead of 2048.
  if (rows < 0) rows = height;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(width) * rows * 2);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < width; ++c) {
      const std::uint16_t v = sample(r, c);
      // Low byte first: 0x1234 is written as 0x34 then 0x12.
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  const std::string folder = model::layout::seriesFolderPath(uid);
  platform::createDirectory(folder);
  // The result is only that of the atomic write; the directory step's outcome is not checked.
  return platform::writeFileAtomically(model::layout::sliceFilePath(folder, prefix, index), bytes.data(),
                                       bytes.size());
}

struct StackGeometry {
  int sizeX, sizeY, sizeZ;
  float spacingX, spacingY, spacingZ;
};

class RenderFixture : public ::testing::Test {
 protected:
  // Reads width_, height_ and options_, so a subclass sets options_ before calling this.
  void SetUp() override { makeRenderer(width_, height_); }

  void makeRenderer(int width, int height, bool ownFramebuffer = false) {
    // The renderer goes first, as it was created on the old context's drawable.
    renderer_.reset();
    egl_.reset();
    std::string error;
    egl_ = testsupport::EglContext::create(width, height, ownFramebuffer, &error);
    // An ASSERT inside a void helper only returns from this helper; the calling test keeps running
    // unless it checks for a fatal failure.
    ASSERT_TRUE(egl_) << error;
    renderer_ = render::ES2Renderer::create(egl_->drawable(), options_);
    ASSERT_TRUE(renderer_);
    ASSERT_TRUE(renderer_->resizeFromLayer(egl_->drawable()));
  }

  // Same order as in makeRenderer: renderer before context.
  void TearDown() override {
    renderer_.reset();
    egl_.reset();
  }

  std::shared_ptr<model::ManagedObjectContext> store() {
    // Built once per fixture; every later call, and every series made here, shares this context
    // and its one Viewer.sqlite in dir_.
    if (!context_) {
      auto coordinator = std::make_shared<model::PersistentStoreCoordinator>(model::ManagedObjectModel::current());
      const auto added = coordinator->addPersistentStore(dir_.path() + "/Viewer.sqlite");
      // EXPECT rather than ASSERT because this function returns a value; on failure context_ may
      // stay null and be built again next call.
      EXPECT_TRUE(added) << added.error.message;
      auto created = model::ManagedObjectContext::create(coordinator);
      context_ = created.value;
      EXPECT_TRUE(context_) << created.outcome.error.message;
    }
    return context_;
  }

  // A series in the store with the given stacks (axial, sagittal, coronal)
  // and, unless withState is false, a fresh ViewerState.
  std::shared_ptr<model::Series> makeSeries(const std::string& uid, const StackGeometry& a, const StackGeometry& s,
                                            const StackGeometry& c, bool withState = true) {
    auto series = model::Series::create();
    series->setSeriesInstanceUID(uid);
    series->setSeriesModality("CT");
    series->setImageAxialSizeX(a.sizeX), series->setImageAxialSizeY(a.sizeY), series->setImageAxialSizeZ(a.sizeZ);
    series->setImageAxialPixelSpacingX(a.spacingX), series->setImageAxialPixelSpacingY(a.spacingY);
    series->setImageAxialPixelSpacingZ(a.spacingZ);
    series->setImageSagittalSizeX(s.sizeX), series->setImageSagittalSizeY(s.sizeY);
    series->setImageSagittalSizeZ(s.sizeZ);
    series->setImageSagittalPixelSpacingX(s.spacingX), series->setImageSagittalPixelSpacingY(s.spacingY);
    series->setImageSagittalPixelSpacingZ(s.spacingZ);
    series->setImageCoronalSizeX(c.sizeX), series->setImageCoronalSizeY(c.sizeY);
    series->setImageCoronalSizeZ(c.sizeZ);
    series->setImageCoronalPixelSpacingX(c.spacingX), series->setImageCoronalPixelSpacingY(c.spacingY);
    series->setImageCoronalPixelSpacingZ(c.spacingZ);
    store()->insertObject(series);
    // The state is made in the same store as the series.
    if (withState) series->setViewerState(model::ViewerState::create(store().get()));
    return series;
  }

  // A cube-ish volume: X × Y axial images, N slices, with the stacks' sizes
  // and spacings derived as the import does.
  std::shared_ptr<model::Series> makeVolume(const std::string& uid, int X, int Y, int N, float sx, float sy, float sz,
                                            bool withState = true) {
    // Sagittal images are Y × N with X slices, coronal X × N with Y slices: X=40, Y=25, N=5 gives
    // {25,5,40} and {40,5,25}.
    return makeSeries(uid, {X, Y, N, sx, sy, sz}, {Y, N, X, sy, sz, sx}, {X, N, Y, sx, sz, sy}, withState);
  }

  // Reads whatever was last drawn, so call render() first.
  std::vector<std::uint8_t> frame() { return egl_->readPixels(); }
  testsupport::Rgba at(const std::vector<std::uint8_t>& pixels, int x, int y) const {
    return egl_->pixel(pixels, x, y);
  }

  render::RendererOptions options_;  // set before SetUp to force the CPU windowing
  int width_ = 256;
  int height_ = 256;
  testsupport::ScratchDir dir_{"tavrin-render"};
  std::shared_ptr<model::ManagedObjectContext> context_;
  std::unique_ptr<testsupport::EglContext> egl_;
  std::unique_ptr<render::ES2Renderer> renderer_;
};

}  // namespace rendertest
