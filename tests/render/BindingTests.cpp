// Binding a stored series: restoring or initialising its view, choosing the
// direction's slice files, texture extents and unsafe folder names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "model/Direction.h"
#include "platform/Documents.h"
#include "render/ViewChangeSink.h"
#include "tests/render/RenderFixture.h"

using render::Size;
using render::Vector3f;

namespace rendertest {
namespace {

class BindingTest : public RenderFixture {};

// The series has no stored view yet, so binding picks each direction's middle slice (20 / 2 = 10
// axial, 40 / 2 = 20 sagittal, 30 / 2 = 15 coronal) and a scale of 3, and writes them into the
// view state.
TEST_F(BindingTest, FirstBindingInitialisesAndStoresTheView) {
  // Axial 40 × 30 × 20 slices of 0.5 × 0.8 mm, 2 mm apart.
  auto series = makeVolume("1.2.826.0.3.1", 40, 30, 20, 0.5f, 0.8f, 2.0f);
  // Taken before binding, so the checks below read what the binding wrote into this same view
  // state.
  const auto vs = series->viewerState();
  renderer_->setShownSeries(series);
  auto& r = *renderer_;

  EXPECT_EQ(*vs->sliceIndexAxial(), 10);
  EXPECT_EQ(*vs->sliceIndexSagittal(), 20);
  EXPECT_EQ(*vs->sliceIndexCoronal(), 15);
  EXPECT_EQ(*vs->scale(), 3.0f);
  EXPECT_EQ(r.viewScale(), 3.0f);
  struct Case {
    int direction;
    Size image, pixel;
    int slices;
    float panX, panY;
  };
  // Each direction swaps the volume's axes: sagittal shows rows × slices (30 × 20) at 0.8 × 2.0 mm
  // with 40 slices. The pan is the image centre in mm: axial 40 · 0.5 / 2 = 10 and 30 · 0.8 / 2 =
  // 12; coronal 40 · 0.5 / 2 = 10 and 20 · 2.0 / 2 = 20.
  const Case cases[] = {
      {0, {40, 30}, {0.5f, 0.8f}, 20, 10, 12},
      {1, {30, 20}, {0.8f, 2.0f}, 40, 12, 20},
      {2, {40, 20}, {0.5f, 2.0f}, 30, 10, 20},
  };
  // Pan values are read back by key, so the expected variant type is double whatever the
  // direction.
  const char* panKeys[3][2] = {{"panPositionAxialX", "panPositionAxialY"},
                               {"panPositionSagittalX", "panPositionSagittalY"},
                               {"panPositionCoronalX", "panPositionCoronalY"}};
  for (const auto& c : cases) {
    // Switching direction re-derives image size, pixel size and slice count from the series, so
    // each case is checked straight after its switch.
    r.setViewDirection(c.direction);
    EXPECT_EQ(r.imageSizeInPixel(), c.image);
    EXPECT_EQ(r.pixelSizeInMM(), c.pixel);
    EXPECT_EQ(r.numSlices(), c.slices);
    EXPECT_FLOAT_EQ(std::get<double>(vs->valueForKey(panKeys[c.direction][0])), c.panX);
    EXPECT_FLOAT_EQ(std::get<double>(vs->valueForKey(panKeys[c.direction][1])), c.panY);
  }
  // The model's initial window and direction.
  EXPECT_EQ(r.windowCenter(), *vs->windowCenter());
  EXPECT_EQ(r.windowWidth(), *vs->windowWidth());
}

// A view saved by one renderer must come back in a fresh renderer bound to the same series.
TEST_F(BindingTest, SecondBindingRestoresTheStoredView) {
  auto series = makeVolume("1.2.826.0.3.2", 40, 30, 20, 0.5f, 0.8f, 2.0f);
  // Coronal slice 7 gets a file so that restoring the coronal view has something to load and
  // present.
  ASSERT_TRUE(writeSlice("1.2.826.0.3.2", "c_", 7, 40, 20, [](int, int) -> std::uint16_t { return 4000; }));
  renderer_->setShownSeries(series);
  const auto vs = series->viewerState();
  // A user's view: coronal slice 7, panned and zoomed, own window.
  vs->setViewDirection(2);
  vs->setSliceIndexAxial(3);
  vs->setSliceIndexSagittal(4);
  vs->setSliceIndexCoronal(7);
  vs->setPanPositionAxialX(1), vs->setPanPositionAxialY(2);
  vs->setPanPositionSagittalX(3), vs->setPanPositionSagittalY(4);
  vs->setPanPositionCoronalX(5), vs->setPanPositionCoronalY(6);
  vs->setScale(7.5f);
  vs->setWindowCenter(100);
  vs->setWindowWidth(50);
  // The store is saved so that the restored values come from what was stored.
  ASSERT_TRUE(store()->save());

  // A new renderer holds nothing of the old one; all it restores must come from the view state.
  makeRenderer(256, 256);
  // Counted before binding, so exactly one present is expected from the restore.
  const int presents = egl_->headlessDrawable().presentCount();
  renderer_->setShownSeries(series);
  auto& r = *renderer_;
  EXPECT_EQ(egl_->headlessDrawable().presentCount(), presents + 1);  // the slice was loaded and drawn
  EXPECT_EQ(r.viewDirection(), 2);
  EXPECT_EQ(r.sliceIdx(), 7);
  // The eye comes from the coronal pan (5, 6), the restored direction, with z at 0.
  EXPECT_EQ(r.eyePositionInWorld(), (Vector3f{5, 6, 0}));
  EXPECT_EQ(r.viewScale(), 7.5f);
  EXPECT_EQ(r.windowCenter(), 100);
  EXPECT_EQ(r.windowWidth(), 50);
  EXPECT_EQ(r.imagePrefix(), "c_");
  EXPECT_EQ(*vs->scale(), 7.5f);
  // Restoring the coronal view leaves the other directions' stored pans as they were.
  EXPECT_EQ(*vs->panPositionAxialX(), 1);
  // Each direction keeps its own stored slice index: axial 3, sagittal 4.
  r.setViewDirection(0);
  EXPECT_EQ(r.sliceIdx(), 3);
  r.setViewDirection(1);
  EXPECT_EQ(r.sliceIdx(), 4);
}

// Only directions 0 to 2 exist, so a stored 5 falls back to axial with its "a_" file prefix.
TEST_F(BindingTest, StoredDirectionOutsideRangeShowsAxial) {
  auto series = makeVolume("1.2.826.0.3.3", 16, 16, 16, 1, 1, 1);
  series->viewerState()->setViewDirection(5);
  renderer_->setShownSeries(series);
  EXPECT_EQ(renderer_->viewDirection(), 0);
  EXPECT_EQ(renderer_->imagePrefix(), "a_");
}

// Without a view state the renderer still starts from the defaults: slice 8 / 2 = 4, scale 3 and
// eye at the centre (16 / 2, 12 / 2) = (8, 6) with 1 mm pixels.
TEST_F(BindingTest, SeriesWithoutViewerStateIsShownButNothingIsStored) {
  auto series = makeVolume("1.2.826.0.3.4", 16, 12, 8, 1, 1, 1, /*withState=*/false);
  renderer_->setShownSeries(series);
  auto& r = *renderer_;
  EXPECT_EQ(r.sliceIdx(), 4);
  EXPECT_EQ(r.viewScale(), 3.0f);
  EXPECT_EQ(r.eyePositionInWorld(), (Vector3f{8, 6, 0}));
  EXPECT_EQ(r.windowCenter(), 0);
  EXPECT_EQ(r.windowWidth(), 1);  // never narrower than one stored unit
  // Changing the view afterwards must not create a view state for the series.
  r.setSlice(2);
  r.setViewScale(2);
  r.setWindowCenter(3);
  EXPECT_FALSE(series->viewerState());
}

// Records what the renderer reports, one line per change.
class RecordingSink final : public render::ViewChangeSink {
 public:
  // Lines in the order the renderer reported them.
  std::vector<std::string> changes;
  void sliceIndexChanged(model::Direction d, int i) override { add("slice", model::indexOf(d), i); }
  void eyeChanged(model::Direction d, float x, float y) override { add("eye", model::indexOf(d), x, y); }
  void scaleChanged(float s) override { add("scale", s); }
  void windowChanged(float c, float w, bool chosen) override { add("window", c, w, chosen); }
  void shownStackChanged(int s) override { add("stack", s); }
  void viewDirectionChanged(int d) override { add("direction", d); }

 private:
  template <class... T>
  void add(const char* what, T... values) {
    std::string line = what;
    ((line += " " + std::to_string(values)), ...);
    changes.push_back(line);
  }
};

TEST_F(BindingTest, AGivenSinkGetsTheViewChangesInsteadOfTheViewState) {
  auto series = makeVolume("1.2.826.0.3.8", 16, 12, 8, 1, 1, 1);
  const auto vs = series->viewerState();
  RecordingSink sink;
  // Set before binding, so even the first showing's defaults go to the sink.
  renderer_->setViewChangeSink(&sink);
  renderer_->setShownSeries(series);
  auto& r = *renderer_;
  r.setSlice(2);
  r.setViewScale(2);
  r.setWindowCenter(3);
  // A first showing reports its middle slices, a centred camera and a first
  // window; nothing of it reaches the view state.
  const auto has = [&](const std::string& line) {
    return std::find(sink.changes.begin(), sink.changes.end(), line) != sink.changes.end();
  };
  // Axial middle of 8 slices is 4; sagittal middle of 16 columns is 8.
  EXPECT_TRUE(has("slice 0 4"));
  EXPECT_TRUE(has("slice 1 8"));
  EXPECT_TRUE(has("eye 0 8.000000 6.000000"));
  EXPECT_TRUE(has("scale 3.000000"));
  EXPECT_TRUE(has("slice 0 2"));
  EXPECT_TRUE(has("scale 2.000000"));
  // Only the prefix is compared; the width and the chosen flag follow the renderer's own first
  // window.
  EXPECT_EQ(sink.changes.back().rfind("window 3.000000 ", 0), 0u) << sink.changes.back();
  // The view state stays empty while a sink is set.
  EXPECT_FALSE(vs->sliceIndexAxial());
  EXPECT_FALSE(vs->scale());
  EXPECT_FALSE(vs->panPositionAxialX());

  // Without a sink of its own the renderer writes the view state again.
  renderer_->setViewChangeSink(nullptr);
  // Any line added after the sink is detached would change this count.
  const auto reported = sink.changes.size();
  r.setSlice(3);
  r.setViewScale(4);
  EXPECT_EQ(sink.changes.size(), reported);
  EXPECT_EQ(vs->sliceIndexAxial(), 3);
  EXPECT_EQ(vs->scale(), 4.0f);
}

// Textures are sized up to powers of two: 320 × 260 goes to 512 × 512, so the image covers 320 /
// 512 = 0.625 by 260 / 512 = 0.5078125 of it.
TEST_F(BindingTest, TextureExtentPerDirection) {
  // Axial 320 × 260: a 512 × 512 texture.
  auto series = makeVolume("1.2.826.0.3.5", 320, 260, 4, 1, 1, 1);
  ASSERT_TRUE(writeSlice("1.2.826.0.3.5", "a_", 2, 320, 260, [](int, int) -> std::uint16_t { return 1; }));
  // Sagittal slices are rows × slices, 260 × 4, which needs a 512 × 4 texture: 260 / 512 across,
  // the full height down.
  ASSERT_TRUE(writeSlice("1.2.826.0.3.5", "s_", 160, 260, 4, [](int, int) -> std::uint16_t { return 1; }));
  auto& r = *renderer_;
  EXPECT_EQ(r.imageUVs(), (Size{1, 1}));  // before the first load
  r.setShownSeries(series);
  EXPECT_EQ(r.imageUVs(), (Size{0.625f, 0.5078125f}));
  r.setViewDirection(1);
  EXPECT_EQ(r.imageUVs(), (Size{260.0f / 512, 1}));  // from the series' sizes, before any load
  // Reloading the slice from its file gives the same extent as the one derived from the series'
  // sizes.
  r.setSlice(r.sliceIdx());
  EXPECT_EQ(r.imageUVs(), (Size{260.0f / 512, 1}));
  r.setViewDirection(0);
  EXPECT_EQ(r.imageUVs(), (Size{0.625f, 0.5078125f}));
}

TEST_F(BindingTest, SliceFilesFollowTheDirectionPrefix) {
  const std::string uid = "1.2.826.0.3.6";
  auto series = makeVolume(uid, 16, 16, 16, 1, 1, 1);
  // Each direction's middle slice has its own value.
  ASSERT_TRUE(writeSlice(uid, "a_", 8, 16, 16, [](int, int) -> std::uint16_t { return 1000; }));
  ASSERT_TRUE(writeSlice(uid, "s_", 8, 16, 16, [](int, int) -> std::uint16_t { return 2000; }));
  ASSERT_TRUE(writeSlice(uid, "c_", 8, 16, 16, [](int, int) -> std::uint16_t { return 3000; }));
  renderer_->setShownSeries(series);
  renderer_->resetCamera();
  renderer_->setWindowWidth(4000);
  renderer_->setWindowCenter(2000);
  // With window 2000 / 4000 the range is 0 to 4000: 1000 → 0.25 · 255 ≈ 64, 2000 → 128, 3000 →
  // 191. Each grey shows that the direction's own file was read.
  for (const auto& [direction, grey] : {std::pair{0, 64}, std::pair{1, 128}, std::pair{2, 191}}) {
    renderer_->setViewDirection(direction);
    // Loads the new direction's current slice, the middle slice 8.
    renderer_->setSlice(renderer_->sliceIdx());
    EXPECT_TRUE(testsupport::near(at(frame(), 40, 40).r, grey, 2)) << direction;
  }
}

// A UID with ".." must not lead the renderer to a file outside the series library.
TEST_F(BindingTest, MalformedUIDReadsNoFileOutsideTheLibrary) {
  // A folder the UID would reach by climbing out of "series/" if it named
  // its folder itself (the layout names it by a hash instead).
  ASSERT_TRUE(writeSlice("9.9.9.9", "a_", 8, 16, 16, [](int, int) -> std::uint16_t { return 4000; }));
  // The root holding all series folders lies two levels above this series' folder path.
  const std::filesystem::path seriesRoot = std::filesystem::path(model::layout::seriesFolderPath("9.9.9.9")).parent_path().parent_path();
  // The slice file is moved to where "../escape" would point if the UID named its folder.
  std::filesystem::rename(seriesRoot / "9.9.9.9", seriesRoot / ".." / "escape");
  ASSERT_TRUE(std::filesystem::exists(seriesRoot / ".." / "escape" / "a_00008.raw"));
  auto series = makeVolume("../escape", 16, 16, 16, 1, 1, 1);
  renderer_->setShownSeries(series);
  renderer_->resetCamera();
  // Window 100 / 1 turns the file's 4000 white, so a black pixel shows the file was not read.
  renderer_->setWindowCenter(100);
  renderer_->setWindowWidth(1);
  renderer_->render();
  EXPECT_LT(at(frame(), 40, 40).r, 3);
}

}  // namespace
}  // namespace rendertest
