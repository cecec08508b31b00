// The viewer screen with series of several stacks, as the import makes them:
// the volume control and keys, the caption, gaps marked missing, and blocks
// or images without positions that have no reformats (xvfb-run).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <filesystem>
#include <functional>
#include <variant>

#include "library/StoreStack.h"
#include "import/LocalSeries.h"
#include "import/SeriesImporter.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/ViewerState.h"
#include "platform/Documents.h"
#include "tests/support/ViewerWindow.h"
#include "tools/seriesgen/SeriesGenerator.h"
#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"
#include "viewer/SegmentedControl.h"
#include "viewer/StackControl.h"

using viewer::DetailViewController;

namespace {

using testsupport::showAndWait;
using testsupport::waitUntil;

// A series written by the generator, imported into a store of its own.
class Imported {
 public:
  explicit Imported(const tools::SyntheticSeriesRecipe& recipe, const std::function<void(std::vector<std::string>&)>& damage = {}) {
    static int counter = 0;
    const std::string source = platform::documentsDirectory() + "/source-" + std::to_string(++counter);
    auto files = tools::writeSyntheticSeries(recipe, source);
    if (damage) damage(files);
    store_ = std::make_unique<library::StoreStack>(platform::documentsDirectory() + "/Volumes-" + std::to_string(counter) +
                                               ".sqlite");
    auto local = import::readLocalSeries(source);
    auto& series = std::get<import::LocalSeries>(local);
    EXPECT_EQ(import::copyIntoSeriesFolder(series), "");
    const auto context = store_->managedObjectContext();
    context->insertObject(series.series);
    import::SeriesImporter importer(context);
    EXPECT_TRUE(importer.moveSeriesToClient(series.series).ok());
    series_ = series.series;
    series_->setViewerState(model::ViewerState::create(context.get()));
  }
  const std::shared_ptr<model::Series>& series() const { return series_; }

 private:
  std::unique_ptr<library::StoreStack> store_;
  std::shared_ptr<model::Series> series_;
};

tools::SyntheticSeriesRecipe mrRecipe(int slices) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.modality = "MR";
  recipe.sopClassUID = tools::kMRImageStorage;
  recipe.columns = 24;
  recipe.rows = 16;
  recipe.images = slices;
  recipe.spacingZ = 3;
  return recipe;
}

// Every line of the information over the picture, joined.
std::string overlayText(viewer::RenderViewCore& core) {
  std::string text;
  for (const auto& corner : core.overlay().corners)
    for (const auto& line : corner) text += line + "\n";
  return text;
}

}  // namespace

// A diffusion series of three volumes, one b = 0 image missing: the control
// and the keys step through the volumes (wrapping), the caption names each,
// the slice and direction stay, and the missing image is marked.
TEST(VolumeScreen, TheControlAndKeysStepThroughTheVolumesAndAGapIsMarkedMissing) {
  auto recipe = mrRecipe(4);
  tools::makeFourDimensional(recipe, 3, tools::VolumeKey::Diffusion);
  Imported imported(recipe, [](std::vector<std::string>& files) { std::filesystem::remove(files[2]); });
  ASSERT_EQ(imported.series()->stackCount(), 3);

  DetailViewController screen;
  screen.setShownSeries(imported.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  viewer::RenderViewCore& core = *view->core();
  viewer::StackControl* control = view->stackControl();
  EXPECT_TRUE(control->isVisible());
  EXPECT_EQ(control->captionLabel()->text(), QString::fromUtf8("Volume 1/3 \u00b7 b 0"));
  EXPECT_NE(overlayText(core).find("Volume 1/3 \u00b7 b 0"), std::string::npos) << overlayText(core);

  // Slice 2 of the first volume never came.
  core.renderer().setSlice(2);
  core.updateSliderRange();
  EXPECT_NE(overlayText(core).find("Slice missing"), std::string::npos) << overlayText(core);

  QTest::keyClick(view, Qt::Key_Period);
  EXPECT_EQ(core.shownStack(), 1);
  EXPECT_EQ(core.renderer().sliceIdx(), 2);
  EXPECT_EQ(control->captionLabel()->text(), QString::fromUtf8("Volume 2/3 \u00b7 b 1000"));
  EXPECT_EQ(overlayText(core).find("Slice missing"), std::string::npos) << overlayText(core);
  EXPECT_EQ(imported.series()->viewerState()->shownStackIndex(), 1);

  control->nextButton()->click();
  EXPECT_EQ(core.shownStack(), 2);
  QTest::keyClick(view, Qt::Key_Period);  // past the last: the first again
  EXPECT_EQ(core.shownStack(), 0);
  control->previousButton()->click();
  EXPECT_EQ(core.shownStack(), 2);

  // The sagittal view of another volume keeps its direction.
  screen.viewDirectionSegmentControl()->setSelectedSegmentIndex(1);
  view->setViewDirection(1);
  QTest::keyClick(view, Qt::Key_Comma);
  EXPECT_EQ(core.shownStack(), 1);
  EXPECT_EQ(core.renderer().viewDirection(), 1);
  EXPECT_NE(core.renderer().stackFolder().find("/stack2/"), std::string::npos) << core.renderer().stackFolder();
  EXPECT_FALSE(core.renderer().sliceMissing());
}

// A series of one stack has no control; a stack of images without positions
// offers its acquired images only.
TEST(VolumeScreen, OneStackHasNoControlAndImagesWithoutPositionHaveNoReformats) {
  auto plain = mrRecipe(5);
  Imported one(plain);
  DetailViewController screen;
  screen.setShownSeries(one.series());
  showAndWait(screen);
  EXPECT_FALSE(screen.renderView()->stackControl()->isVisible());
  EXPECT_TRUE(screen.viewDirectionSegmentControl()->isEnabledForSegment(1));

  auto frames = mrRecipe(6);
  frames.sopClassUID = tools::kEnhancedMRImageStorage;
  frames.multiFrame = true;
  frames.withPosition = false;
  Imported unplaced(frames);
  ASSERT_EQ(unplaced.series()->imageAxialSizeZ(), 6);
  screen.setShownSeries(unplaced.series());
  ASSERT_TRUE(waitUntil([&] { return screen.renderView()->core()->shownSeries() == unplaced.series(); }));
  QApplication::processEvents();
  const auto* segments = screen.viewDirectionSegmentControl();
  EXPECT_TRUE(segments->isEnabledForSegment(0));
  EXPECT_FALSE(segments->isEnabledForSegment(1));
  EXPECT_FALSE(segments->isEnabledForSegment(2));
  screen.renderView()->setViewDirection(2);
  EXPECT_EQ(screen.renderView()->core()->renderer().viewDirection(), 0);
  EXPECT_FALSE(screen.renderView()->stackControl()->isVisible());
}

// An axial stack with a sagittal localizer: two blocks. The localizer is
// one image (no reformats) and its direction is named after its plane.
TEST(VolumeScreen, ABlockOfAnotherOrientationIsNamedAfterItsPlane) {
  auto recipe = mrRecipe(5);
  recipe.zPositions = {0, 3, 6, 9, 0};
  recipe.imageOrientations = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, tools::orientation::kSagittal};
  Imported imported(recipe);
  ASSERT_EQ(imported.series()->stackCount(), 2);
  DetailViewController screen;
  screen.setShownSeries(imported.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  const auto* segments = screen.viewDirectionSegmentControl();
  EXPECT_EQ(view->stackControl()->captionLabel()->text(), QString::fromUtf8("Block 1 of 2 \u00b7 4 images"));
  EXPECT_EQ(segments->titleForSegment(0), "Axial");
  EXPECT_TRUE(segments->isEnabledForSegment(2));

  QTest::keyClick(view, Qt::Key_Period);
  EXPECT_EQ(view->stackControl()->captionLabel()->text(), QString::fromUtf8("Block 2 of 2 \u00b7 1 image"));
  EXPECT_EQ(segments->titleForSegment(0), "Sagittal");
  EXPECT_FALSE(segments->isEnabledForSegment(1));
  EXPECT_FALSE(segments->isEnabledForSegment(2));
  EXPECT_EQ(view->core()->renderer().numSlices(), 1);
  EXPECT_EQ(view->core()->renderer().imageSizeInPixel().width, 24);

  QTest::keyClick(view, Qt::Key_Comma);
  EXPECT_EQ(segments->titleForSegment(0), "Axial");
  EXPECT_TRUE(segments->isEnabledForSegment(1));
  EXPECT_EQ(view->core()->renderer().numSlices(), 4);
}
