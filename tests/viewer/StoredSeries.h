#pragma once
// A stored series for viewer tests: a record in a scratch store (under the
// test's scratch documents directory) with a ViewerState, and its three
// slice stacks written as the import writes them (headerless little-endian
// 16-bit samples, rows from the top) into its series folder.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/StoreStack.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Documents.h"

namespace viewertest {

// Sample V(a, r, c) of axial image a (ascending z), row r, column c.
using Volume = std::function<std::uint16_t(int a, int r, int c)>;

struct VolumeRecipe {
  int x = 32, y = 24, n = 16;                  // columns, rows, images
  float spacingX = 1, spacingY = 1, spacingZ = 2;  // mm
  Volume sample = [](int a, int, int) { return static_cast<std::uint16_t>(500 + 100 * a); };
  // The camera remembered from an earlier look: centred at this scale. 0:
  // a series never shown (it starts fitted to the view).
  float storedScale = 3;
  std::string uid;  // the Series Instance UID; empty: a fresh one
};

inline void writeSlice(const std::string& path, int width, int height,
                       const std::function<std::uint16_t(int row, int col)>& value) {
  std::vector<char> bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2);
  std::size_t i = 0;
  for (int j = 0; j < height; ++j) {
    for (int k = 0; k < width; ++k) {
      const std::uint16_t v = value(j, k);
      bytes[i++] = static_cast<char>(v & 0xff);
      bytes[i++] = static_cast<char>(v >> 8);
    }
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the three stacks of the volume and returns the series folder.
inline std::string writeStacks(const std::string& uid, const VolumeRecipe& v) {
  const std::string folder = model::layout::seriesFolderPath(uid);
  std::filesystem::create_directories(folder);
  const int n = v.n;
  for (int i = 0; i < n; ++i) {  // axial: file i = image i
    writeSlice(model::layout::sliceFilePath(folder, "a_", i), v.x, v.y, [&](int j, int k) { return v.sample(i, j, k); });
  }
  for (int i = 0; i < v.x; ++i) {  // sagittal: file i = axial column i, top row = largest z
    writeSlice(model::layout::sliceFilePath(folder, "s_", i), v.y, n,
               [&](int j, int k) { return v.sample(n - 1 - j, k, i); });
  }
  for (int i = 0; i < v.y; ++i) {  // coronal: file i = axial row i
    writeSlice(model::layout::sliceFilePath(folder, "c_", i), v.x, n,
               [&](int j, int k) { return v.sample(n - 1 - j, i, k); });
  }
  return folder;
}

// A scratch store of its own (one file per call) holding one imported series.
class StoredSeries {
 public:
  explicit StoredSeries(const VolumeRecipe& v = {}, int viewDirection = 0, float windowCenter = 2000,
                        float windowWidth = 4000) {
    static int counter = 0;
    ++counter;
    uid_ = v.uid.empty() ? "1.2.826.0.1.3680043.99." + std::to_string(counter) : v.uid;
    stack_ = std::make_unique<library::StoreStack>(platform::documentsDirectory() + "/Viewer-" + std::to_string(counter) +
                                               ".sqlite");
    const auto context = stack_->managedObjectContext();
    series_ = model::Series::create();
    series_->setSeriesInstanceUID(uid_);
    series_->setSeriesModality(std::string("CT"));
    series_->setPatientName(std::string("Test^Viewer"));
    series_->setImageAxialSizeX(v.x);
    series_->setImageAxialSizeY(v.y);
    series_->setImageAxialSizeZ(v.n);
    series_->setImageAxialPixelSpacingX(v.spacingX);
    series_->setImageAxialPixelSpacingY(v.spacingY);
    series_->setImageAxialPixelSpacingZ(v.spacingZ);
    series_->setImageSagittalSizeX(v.y);
    series_->setImageSagittalSizeY(v.n);
    series_->setImageSagittalSizeZ(v.x);
    series_->setImageSagittalPixelSpacingX(v.spacingY);
    series_->setImageSagittalPixelSpacingY(v.spacingZ);
    series_->setImageSagittalPixelSpacingZ(v.spacingX);
    series_->setImageCoronalSizeX(v.x);
    series_->setImageCoronalSizeY(v.n);
    series_->setImageCoronalSizeZ(v.y);
    series_->setImageCoronalPixelSpacingX(v.spacingX);
    series_->setImageCoronalPixelSpacingY(v.spacingZ);
    series_->setImageCoronalPixelSpacingZ(v.spacingY);
    series_->setDownloadProgress(4 * v.n);
    context->insertObject(series_);
    auto state = model::ViewerState::create(context.get());
    state->setViewDirection(viewDirection);
    state->setWindowCenter(windowCenter);
    state->setWindowWidth(windowWidth);
    if (v.storedScale > 0) {
      state->setSliceIndexAxial(v.n / 2);
      state->setSliceIndexSagittal(v.x / 2);
      state->setSliceIndexCoronal(v.y / 2);
      state->setPanPositionAxialX(v.x * v.spacingX / 2);
      state->setPanPositionAxialY(v.y * v.spacingY / 2);
      state->setPanPositionSagittalX(v.y * v.spacingY / 2);
      state->setPanPositionSagittalY(v.n * v.spacingZ / 2);
      state->setPanPositionCoronalX(v.x * v.spacingX / 2);
      state->setPanPositionCoronalY(v.n * v.spacingZ / 2);
      state->setScale(v.storedScale);
    }
    series_->setViewerState(state);
    context->save();
    writeStacks(uid_, v);
  }

  const std::shared_ptr<model::Series>& series() const { return series_; }
  std::shared_ptr<model::ViewerState> state() const { return series_->viewerState(); }
  library::StoreStack& stack() { return *stack_; }
  const std::string& uid() const { return uid_; }

 private:
  std::string uid_;
  std::unique_ptr<library::StoreStack> stack_;
  std::shared_ptr<model::Series> series_;
};

}  // namespace viewertest
