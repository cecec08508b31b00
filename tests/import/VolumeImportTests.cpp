// Imports of series with more than one stack, as scanners send them: the
// volumes of diffusion, functional, multi-echo and enhanced series (shuffled,
// with an image missing), Siemens mosaics, a spine in three oblique blocks
// with a localizer, and frames that state no position.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "import/HeaderScan.h"
#include "import/SeriesImporter.h"
#include "model/Image.h"
#include "model/Series.h"
#include "model/StackList.h"
#include "tests/import/ImportFixture.h"
#include "tests/import/ImportTestSupport.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace {

using tools::VolumeKey;

class VolumeImportTest : public importtest::ImportFixture {
 protected:
  platform::Outcome import(const std::shared_ptr<model::Series>& series) {
    import::SeriesImporter importer(context_);
    return importer.moveSeriesToClient(series);
  }
  static std::string stackFolder(const model::Series& s, int stack) {
    return model::stackFolderPath(*s.seriesInstanceUID(), stack);
  }
};

// Slices 0..n-1 of volume v of a 4-D recipe, in slice order.
std::vector<int> volumeImages(int v, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(v * n + i);
  return out;
}

tools::SyntheticSeriesRecipe mrRecipe(int slices) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.modality = "MR";
  recipe.sopClassUID = tools::kMRImageStorage;
  recipe.columns = 6;
  recipe.rows = 4;
  recipe.images = slices;
  recipe.spacingZ = 3;
  recipe.shuffleFileOrder = true;
  return recipe;
}

// Every key a 4-D series carries gives one volume per repeat, each made of
// its own images only, in the order of the key (acquisition order for
// diffusion), labelled as the viewer shows it.
TEST_F(VolumeImportTest, EveryKindOfFourDimensionalSeriesGivesItsVolumes) {
  struct Case {
    const char* name;
    VolumeKey key;
    int volumes;
    bool multiFrame;
    const char* transferSyntax = tools::xfer::kExplicitLittle;
  };
  for (const Case& k : {Case{"diffusion", VolumeKey::Diffusion, 4, false},
                        Case{"diffusion in Siemens' tags", VolumeKey::SiemensDiffusion, 3, false},
                        Case{"diffusion in Siemens' tags, implicit", VolumeKey::SiemensDiffusion, 3, false,
                             tools::xfer::kImplicitLittle},
                        Case{"functional by temporal position", VolumeKey::TemporalPosition, 5, false},
                        Case{"functional by acquisition", VolumeKey::Acquisition, 3, false},
                        Case{"multi-echo", VolumeKey::Echo, 3, false},
                        Case{"enhanced diffusion", VolumeKey::DimensionIndex, 3, true}}) {
    SCOPED_TRACE(k.name);
    const int n = 5;
    auto recipe = mrRecipe(n);
    recipe.multiFrame = k.multiFrame;
    recipe.transferSyntax = k.transferSyntax;
    if (k.multiFrame) recipe.sopClassUID = tools::kEnhancedMRImageStorage;
    const auto labels = tools::makeFourDimensional(recipe, k.volumes, k.key);
    const auto series = stage(recipe);
    ASSERT_TRUE(series);
    ASSERT_TRUE(import(series).ok());
    EXPECT_EQ(series->stackCount(), k.volumes);
    EXPECT_EQ(series->stackKind(), model::kStackKindVolumes);
    EXPECT_EQ(series->imageCount(), n * k.volumes);
    EXPECT_EQ(*series->downloadProgress(), 4 * n * k.volumes);
    EXPECT_EQ(*series->imageAxialSizeZ(), n);
    EXPECT_NEAR(*series->imageAxialPixelSpacingZ(), 3.0f, 1e-4);
    EXPECT_FALSE(series->importNote()) << series->importNote().value_or("");
    for (int v = 0; v < k.volumes; ++v) {
      SCOPED_TRACE(v);
      importtest::expectStacks(stackFolder(*series, v), recipe, volumeImages(v, n));
      EXPECT_EQ(model::stackCaption(*series, v),
                "Volume " + std::to_string(v + 1) + "/" + std::to_string(k.volumes) + " \u00b7 " + labels[v]);
    }
    std::vector<int> perStack(std::size_t(k.volumes), 0);
    for (const auto& image : series->images()) ++perStack[std::size_t(image->stackIndex().value_or(0))];
    EXPECT_EQ(perStack, std::vector<int>(std::size_t(k.volumes), n));
  }
}

// A b = 0 image that never came is a black gap of its volume, named on the
// row; no image of another volume takes its place.
TEST_F(VolumeImportTest, AMissingImageIsAGapOfItsVolumeNeverAnotherVolumesImage) {
  const int n = 4, volumes = 3;
  auto recipe = mrRecipe(n);
  tools::makeFourDimensional(recipe, volumes, VolumeKey::Diffusion);
  const auto files = generate(recipe);
  std::filesystem::remove(files[2]);  // volume 1 (b = 0), slice 2
  const auto series = stageGenerated();
  ASSERT_TRUE(series);
  ASSERT_TRUE(import(series).ok());
  EXPECT_EQ(series->stackCount(), volumes);
  EXPECT_EQ(series->imageCount(), n * volumes - 1);
  EXPECT_EQ(series->importNote(), "1 image missing in 1 volume (shown black)");
  const auto stacks = model::stacksOf(*series);
  ASSERT_EQ(stacks.size(), std::size_t(volumes));
  EXPECT_EQ(stacks[0].gaps, std::vector<int>{2});
  EXPECT_TRUE(stacks[1].gaps.empty());
  const auto gap = importtest::sliceSamples(model::layout::sliceFilePath(stackFolder(*series, 0), "a_", 2));
  ASSERT_TRUE(gap);
  EXPECT_TRUE(std::all_of(gap->begin(), gap->end(), [](std::uint16_t v) { return v == 0; }));
  for (const int slice : {0, 1, 3}) {
    const auto s = importtest::sliceSamples(model::layout::sliceFilePath(stackFolder(*series, 0), "a_", slice));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)[7], tools::defaultPixel(recipe, slice, 1, 1)) << slice;
  }
  for (int v = 1; v < volumes; ++v) importtest::expectStacks(stackFolder(*series, v), recipe, volumeImages(v, n));
}

// A functional series as Siemens sends it: one mosaic per time point. Each
// is cut into its slices, the slices' positions corrected to the tiles and
// laid along Siemens' own slice normal where its image header keeps one,
// and the time points are volumes.
TEST_F(VolumeImportTest, SiemensMosaicsAreUnpackedIntoVolumesOfSlices) {
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "slices against row x column" : "slices along row x column");
    const int n = 6, volumes = 3;
    auto recipe = mrRecipe(n);
    recipe.orientation = tools::orientation::oblique();
    recipe.spacingX = 2.5;
    recipe.spacingY = 2;
    tools::makeFourDimensional(recipe, volumes, VolumeKey::Acquisition);
    recipe.mosaicImages = n;
    recipe.mosaicNormalReversed = reversed;
    const auto files = generate(recipe);
    ASSERT_EQ(files.size(), std::size_t(volumes));

    // The header pass alone: six slices of 6 x 4 at the generator's places,
    // tile 0 the last slice when they run against the normal.
    const import::FileHeader header = import::scanFile(files[0], 0);
    ASSERT_FALSE(header.problem);
    ASSERT_EQ(header.frames.size(), std::size_t(n));
    const auto o = recipe.orientation;
    const double nx = o[1] * o[5] - o[2] * o[4], ny = o[2] * o[3] - o[0] * o[5], nz = o[0] * o[4] - o[1] * o[3];
    for (int t = 0; t < n; ++t) {
      const auto& c = header.frames[std::size_t(t)];
      EXPECT_EQ(c.rows, 4);
      EXPECT_EQ(c.columns, 6);
      const double x0 = -0.5 * 2.5 * 5, y0 = -0.5 * 2 * 3, z = 3.0 * (reversed ? n - 1 - t : t);
      const double expected[3] = {z * nx + x0 * o[0] + y0 * o[3], z * ny + x0 * o[1] + y0 * o[4],
                                  z * nz + x0 * o[2] + y0 * o[5]};
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(c.position[std::size_t(a)], expected[a], 1e-3) << t << " " << a;
    }

    const auto series = stageGenerated();
    ASSERT_TRUE(series);
    ASSERT_TRUE(import(series).ok());
    EXPECT_EQ(series->stackCount(), volumes);
    EXPECT_EQ(*series->imageAxialSizeX(), 6);
    EXPECT_EQ(*series->imageAxialSizeY(), 4);
    EXPECT_EQ(*series->imageAxialSizeZ(), n);
    EXPECT_NEAR(*series->imageAxialPixelSpacingZ(), 3.0f, 1e-4);
    EXPECT_EQ(series->imageCount(), n * volumes);
    EXPECT_FALSE(series->importNote()) << series->importNote().value_or("");
    for (int v = 0; v < volumes; ++v) {
      SCOPED_TRACE(v);
      importtest::expectStacks(stackFolder(*series, v), recipe, volumeImages(v, n));
      EXPECT_EQ(model::stackCaption(*series, v), "Volume " + std::to_string(v + 1) + "/3 \u00b7 acquisition " +
                                                     std::to_string(v + 1));
    }
  }
}

// A lumbar spine in three oblique blocks of four, and a localizer: every
// image is kept, each block a stack of its own (the largest first, then in
// acquisition order), the localizer a stack of one.
TEST_F(VolumeImportTest, OrientationBlocksAreStacksOfTheirOwn) {
  auto recipe = mrRecipe(13);
  recipe.shuffleFileOrder = true;
  const auto tilted = [](double degrees) {
    const double a = degrees * M_PI / 180;
    return tools::Orientation{1, 0, 0, 0, std::cos(a), std::sin(a)};
  };
  const tools::Orientation blocks[3] = {tilted(-12), tilted(0), tilted(15)};
  recipe.imageOrientations.assign(13, std::nullopt);
  recipe.imageOrientations[0] = tools::orientation::kSagittal;  // the localizer, acquired first
  recipe.zPositions = {0};
  for (int b = 0; b < 3; ++b)
    for (int i = 0; i < 4; ++i) {
      recipe.imageOrientations[std::size_t(1 + 4 * b + i)] = blocks[b];
      recipe.zPositions.push_back(40.0 * b + 3.0 * i);
    }
  const auto series = stage(recipe);
  ASSERT_TRUE(series);
  ASSERT_TRUE(import(series).ok());
  EXPECT_EQ(series->stackKind(), model::kStackKindBlocks);
  EXPECT_EQ(series->stackCount(), 4);
  EXPECT_EQ(series->imageCount(), 13);
  EXPECT_FALSE(series->importNote()) << series->importNote().value_or("");
  // Stack 0: the first block of four (the largest, met first).
  importtest::expectStacks(stackFolder(*series, 0), recipe, {1, 2, 3, 4});
  importtest::expectStacks(stackFolder(*series, 1), recipe, {0});
  importtest::expectStacks(stackFolder(*series, 2), recipe, {5, 6, 7, 8});
  importtest::expectStacks(stackFolder(*series, 3), recipe, {9, 10, 11, 12});
  EXPECT_EQ(model::stackCaption(*series, 0), "Block 1 of 4 \u00b7 4 images");
  EXPECT_EQ(model::stackCaption(*series, 1), "Block 2 of 4 \u00b7 1 image");
  const auto stacks = model::stacksOf(*series);
  ASSERT_EQ(stacks.size(), 4u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(stacks[3].orientation[std::size_t(i)], blocks[2][std::size_t(i)], 1e-6);
  EXPECT_EQ(stacks[1].sizes[2], 1);
}

// Ten frames of an enhanced MR that state no position or orientation: all
// kept, in frame order, as acquired images without reformats.
TEST_F(VolumeImportTest, FramesWithoutPositionAreAcquiredImagesInFrameOrder) {
  auto recipe = mrRecipe(10);
  recipe.sopClassUID = tools::kEnhancedMRImageStorage;
  recipe.multiFrame = true;
  recipe.withPosition = false;
  const auto series = stage(recipe);
  ASSERT_TRUE(series);
  ASSERT_TRUE(import(series).ok());
  EXPECT_EQ(series->importNote(), "no position: no reformats");
  EXPECT_EQ(series->imageCount(), 10);
  EXPECT_EQ(*series->imageAxialSizeZ(), 10);
  EXPECT_FALSE(series->stackCount());
  const auto stacks = model::stacksOf(*series);
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_TRUE(stacks[0].acquiredOnly);
  const std::vector<int> frames = tools::frameOrder(recipe);
  for (int a = 0; a < 10; ++a) {
    const auto s = importtest::sliceSamples(model::layout::sliceFilePath(stackFolder(*series, 0), "a_", a));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)[0], tools::defaultPixel(recipe, frames[std::size_t(a)], 0, 0)) << a;
  }
}

}  // namespace
