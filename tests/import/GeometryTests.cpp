// Imports of series as scanners send them: acquired in any plane and
// shuffled, with a localizer, two echoes or an image of another size inside,
// as one enhanced multi-frame object, as a single image; and the header
// values the display needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "library/StoreStack.h"
#include "import/LocalSeries.h"
#include "import/SeriesImporter.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "tests/import/ImportFixture.h"
#include "tests/import/ImportTestSupport.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace fs = std::filesystem;
using importtest::sliceSamples;

namespace {

class GeometryTest : public importtest::ImportFixture {
 protected:
  platform::Outcome import(const std::shared_ptr<model::Series>& series) {
    import::SeriesImporter importer(context_);
    return importer.moveSeriesToClient(series);
  }

  static void expectStacks(const model::Series& series, const tools::SyntheticSeriesRecipe& recipe,
                           const std::vector<int>& order) {
    importtest::expectStacks(folderOf(series), recipe, order);
  }
};

tools::SyntheticSeriesRecipe smallRecipe() {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 5;
  recipe.rows = 3;
  recipe.images = 4;
  recipe.spacingX = 0.7;
  recipe.spacingY = 0.5;
  recipe.zPositions = {3.0, -3.0, 6.0, 0.0};  // along the normal; slice order 1, 3, 0, 2
  recipe.shuffleFileOrder = true;
  return recipe;
}

// A sagittal or coronal stack has one z for every image: ordered by z it
// stayed in arrival order with spacing 0. Along the normal it is exact.
TEST_F(GeometryTest, EveryAcquisitionPlaneGivesExactStacksAndSpacing) {
  struct Case {
    const char* name;
    tools::Orientation orientation;
  };
  for (const Case& k : {Case{"axial", tools::orientation::kAxial}, Case{"sagittal", tools::orientation::kSagittal},
                        Case{"coronal", tools::orientation::kCoronal}, Case{"oblique", tools::orientation::oblique()}}) {
    SCOPED_TRACE(k.name);
    auto recipe = smallRecipe();
    recipe.orientation = k.orientation;
    recipe.withSliceLocation = false;
    const auto series = stage(recipe);
    ASSERT_TRUE(import(series).ok());
    expectStacks(*series, recipe, {1, 3, 0, 2});
    EXPECT_NEAR(*series->imageAxialPixelSpacingZ(), 3.0f, 1e-4);
    EXPECT_NEAR(*series->imageCoronalPixelSpacingY(), 3.0f, 1e-4);
    EXPECT_NEAR(*series->imageSagittalPixelSpacingY(), 3.0f, 1e-4);
    EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingX(), 0.7f);
    EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingY(), 0.5f);
    const double stored[] = {*series->orientationRowX(),    *series->orientationRowY(),    *series->orientationRowZ(),
                             *series->orientationColumnX(), *series->orientationColumnY(), *series->orientationColumnZ()};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(stored[i], k.orientation[i], 1e-6) << i;
    std::vector<double> positions;
    for (const auto& image : series->images()) positions.push_back(*image->slicePosition());
    std::sort(positions.begin(), positions.end());
    ASSERT_EQ(positions.size(), 4u);
    const double expected[] = {-3, 0, 3, 6};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(positions[i], expected[i], 1e-6);
    // Linked views place the series in the patient by its frame of
    // reference and the position of its first (lowest) slice.
    EXPECT_FALSE(series->frameOfReferenceUID().value_or("").empty());
    const auto& o = k.orientation;
    const double normal[] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    ASSERT_TRUE(series->firstImagePositionX() && series->firstImagePositionY() && series->firstImagePositionZ());
    EXPECT_NEAR(*series->firstImagePositionX() * normal[0] + *series->firstImagePositionY() * normal[1] +
                    *series->firstImagePositionZ() * normal[2],
                -3, 1e-6);
    EXPECT_FALSE(series->importNote());
    EXPECT_EQ(*series->downloadProgress(), 16);
  }
}

// The largest consistent stack first; a localizer and a second echo are
// stacks of their own, what was left out is named on the row.
TEST_F(GeometryTest, IrregularSeriesKeepTheLargestConsistentStack) {
  struct Case {
    const char* name;
    std::function<void(tools::SyntheticSeriesRecipe&)> shape;
    std::vector<int> order;  // generator images in slice order
    std::string note;
    int images = 4;  // records kept
    int stacks = 1;
  };
  const std::vector<Case> cases{
      {"a localizer inside",
       [](auto& r) {
         r.images = 5;
         r.zPositions = {3.0, -3.0, 6.0, 0.0, 0.0};
         r.imageOrientations = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, tools::orientation::kCoronal};
       },
       {1, 3, 0, 2},
       "",
       5,
       2},
      {"two echoes at the same positions",
       [](auto& r) {
         r.images = 8;
         r.zPositions = {3.0, -3.0, 6.0, 0.0, 3.0, -3.0, 6.0, 0.0};
         r.echoNumbers = {2, 2, 2, 2, 1, 1, 1, 1};
       },
       {5, 7, 4, 6},
       "",
       8,
       2},
      {"an image of another size",
       [](auto& r) {
         r.images = 5;
         r.zPositions = {3.0, -3.0, 6.0, 0.0, 1.5};
         r.imageSizes = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::pair{8, 8}};
       },
       {1, 3, 0, 2},
       "1 image left out: other size"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto recipe = smallRecipe();
    k.shape(recipe);
    const auto series = stage(recipe);
    ASSERT_TRUE(import(series).ok());
    expectStacks(*series, recipe, k.order);
    EXPECT_EQ(series->importNote().value_or(""), k.note);
    EXPECT_EQ(series->imageCount(), k.images) << "left-out images lose their records";
    EXPECT_EQ(series->stackCount().value_or(1), k.stacks);
    EXPECT_EQ(*series->downloadProgress(), 4 * k.images);
    EXPECT_EQ(*series->imageAxialSizeZ(), 4);
  }
}

// One enhanced object, frames shuffled, positions in per-frame groups: each
// frame is a slice with a record of its own.
TEST_F(GeometryTest, EnhancedMultiFrameObjectGivesOneSlicePerFrame) {
  struct Case {
    const char* sopClass;
    const char* transferSyntax;
  };
  for (const Case& k : {Case{tools::kEnhancedCTImageStorage, tools::xfer::kExplicitLittle},
                        Case{tools::kEnhancedMRImageStorage, tools::xfer::kExplicitLittle},
                        Case{tools::kEnhancedCTImageStorage, tools::xfer::kJpegLosslessSV1},
                        Case{tools::kEnhancedMRImageStorage, tools::xfer::kRLE}}) {
    const char* sopClass = k.sopClass;
    SCOPED_TRACE(std::string(sopClass) + " " + k.transferSyntax);
    auto recipe = smallRecipe();
    recipe.transferSyntax = k.transferSyntax;
    recipe.sopClassUID = sopClass;
    recipe.modality = std::string(sopClass) == tools::kEnhancedCTImageStorage ? "CT" : "MR";
    recipe.multiFrame = true;
    recipe.images = 6;
    recipe.zPositions = {6.0, -3.0, 12.0, 0.0, 9.0, 3.0};  // slice order 1, 3, 5, 0, 4, 2
    recipe.orientation = tools::orientation::kSagittal;
    const auto series = stage(recipe);
    ASSERT_EQ(series->imageCount(), 1);
    ASSERT_TRUE(import(series).ok());
    expectStacks(*series, recipe, {1, 3, 5, 0, 4, 2});
    EXPECT_EQ(series->imageCount(), 6);
    EXPECT_EQ(*series->downloadProgress(), 24);
    EXPECT_NEAR(*series->imageAxialPixelSpacingZ(), 3.0f, 1e-4);
    std::set<int> frames;
    std::set<std::string> sops;
    for (const auto& image : series->images()) {
      frames.insert(image->frameNumber().value_or(0));
      sops.insert(image->sopInstanceUID().value_or(""));
    }
    EXPECT_EQ(frames, (std::set<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(sops.size(), 1u);
    // The records survive the save as they are.
    library::StoreStack other(store_.storePath());
    for (const auto& s : other.managedObjectContext()->fetchSeries()) {
      if (s->seriesInstanceUID() == series->seriesInstanceUID()) {
        EXPECT_EQ(s->imageCount(), 6);
      }
    }
  }
}

// Sizes that are no multiple of the tiles and bands the pass works in:
// every sample still lands in its place.
TEST_F(GeometryTest, OddSizesGiveExactStacks) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 37;
  recipe.rows = 29;
  recipe.images = 21;
  recipe.shuffleFileOrder = true;
  recipe.bitsStored = 16;  // the values use all 16 bits
  recipe.pixel = [](int i, int r, int c) { return std::uint16_t(i * 2003 + r * 41 + c); };
  const auto series = stage(recipe);
  ASSERT_TRUE(import(series).ok());
  std::vector<int> order(21);
  for (int i = 0; i < 21; ++i) order[std::size_t(i)] = i;
  expectStacks(*series, recipe, order);
}

// Slices 1 to 6 mm apart: the acquired stack as it came, the reformats on
// a 1 mm grid from the top slice down. A row between slices at most 2 mm
// apart is interpolated (signed values as signed); a wider gap is black but
// for the row of each acquired slice. Nothing uses the mean spacing.
TEST_F(GeometryTest, UnevenSpacingGivesReformatsOnTheSmallestSpacing) {
  for (const bool signedSamples : {false, true}) {
    SCOPED_TRACE(signedSamples ? "signed" : "unsigned");
    tools::SyntheticSeriesRecipe recipe;
    recipe.columns = 3;
    recipe.rows = 2;
    recipe.zPositions = {4, 0, 10, 1, 2};
    recipe.images = 5;
    recipe.pixelSigned = signedSamples;
    // One value per slice: by position 0, 1, 2, 4, 10 mm.
    const std::int16_t value[] = {400, 100, 500, 200, 300};
    const int sign = signedSamples ? -1 : 1;
    recipe.pixel = [&](int i, int, int) { return std::uint16_t(std::int16_t(sign * value[i])); };
    const auto series = stage(recipe);
    ASSERT_TRUE(import(series).ok());
    EXPECT_EQ(series->importNote().value_or(""),
              "irregular spacing 1\u20136 mm: reformats resampled (gaps over 2 mm black)");
    EXPECT_EQ(*series->imageAxialSizeZ(), 5);
    EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingZ(), 1.0f);
    EXPECT_EQ(*series->imageCoronalSizeY(), 11);
    EXPECT_EQ(*series->imageSagittalSizeY(), 11);
    EXPECT_FLOAT_EQ(*series->imageCoronalPixelSpacingY(), 1.0f);
    EXPECT_FLOAT_EQ(*series->imageSagittalPixelSpacingY(), 1.0f);
    // Rows at 10, 9, ..., 0 mm.
    const int rows[] = {500, 0, 0, 0, 0, 0, 400, 350, 300, 200, 100};
    const std::string folder = folderOf(*series);
    for (const auto& [prefix, files, width] : {std::tuple{"c_", 2, 3}, std::tuple{"s_", 3, 2}}) {
      for (int f = 0; f < files; ++f) {
        const auto samples = sliceSamples(model::layout::sliceFilePath(folder, prefix, f));
        ASSERT_TRUE(samples);
        ASSERT_EQ(samples->size(), std::size_t(width * 11)) << prefix << f;
        for (int j = 0; j < 11; ++j)
          for (int k = 0; k < width; ++k)
            EXPECT_EQ(std::int16_t((*samples)[std::size_t(j * width + k)]), sign * rows[j]) << prefix << f << " row " << j;
      }
    }
    // The acquired slices stay as they came, in position order.
    const auto first = sliceSamples(model::layout::sliceFilePath(folder, "a_", 0));
    ASSERT_TRUE(first);
    EXPECT_EQ(std::int16_t((*first)[0]), sign * 100);
  }
}

// A CT whose gantry leans 12 degrees: the positions run along the table (z),
// not along the slice normal. The reformats are rebuilt on the table's
// axes: rows along z at the slice distance, the acquired rows across them
// at their true distance, each acquired row taking its slices where it
// meets them.
TEST_F(GeometryTest, GantryTiltGivesCorrectedReformats) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 4;
  recipe.rows = 9;
  recipe.spacingX = 1;
  recipe.spacingY = 2;
  recipe.images = 6;
  recipe.spacingZ = 3;
  recipe.orientation = tools::orientation::gantryTilt(12);
  recipe.stackDirection = std::array<double, 3>{0, 0, 1};
  recipe.pixel = [](int i, int, int) { return std::uint16_t(100 * (i + 1)); };
  const auto series = stage(recipe);
  ASSERT_TRUE(import(series).ok());
  EXPECT_EQ(series->importNote().value_or(""), "gantry tilt 12\u00b0: reformats corrected");
  const double tilt = 12 * 3.14159265358979 / 180;
  EXPECT_NEAR(*series->reformatAxisScale(), std::cos(tilt), 1e-6);
  EXPECT_NEAR(*series->reformatShearRow(), -2 * std::sin(tilt), 1e-6);
  EXPECT_NEAR(*series->reformatShearColumn(), 0, 1e-9);
  EXPECT_NEAR(*series->imageSagittalPixelSpacingX(), 2 * std::cos(tilt), 1e-5);  // acquired rows, across z
  EXPECT_NEAR(*series->imageCoronalPixelSpacingZ(), 2 * std::cos(tilt), 1e-5);
  EXPECT_NEAR(*series->imageCoronalPixelSpacingY(), 3, 1e-5);  // the table's step, not along the normal
  // 15 mm of table plus 8 rows leaning 2 sin 12° = 3.3 mm: 7 rows of 3 mm.
  EXPECT_EQ(*series->imageSagittalSizeY(), 7);
  // Each acquired row meets the first slice lower than the row before it:
  // in the sagittal view the stack's bottom edge is a slope, not a step.
  const auto sagittal = sliceSamples(model::layout::sliceFilePath(folderOf(*series), "s_", 0));
  ASSERT_TRUE(sagittal);
  const auto bottom = [&](int column) {  // the last row holding the first slice's value
    int last = -1;
    for (int j = 0; j < 7; ++j)
      if ((*sagittal)[std::size_t(j * 9 + column)] != 0) last = j;
    return last;
  };
  EXPECT_EQ(bottom(8) - bottom(0), 1) << "8 rows × 0.42 mm down = one 3 mm row";
  // The top row of the last acquired row is the last slice.
  EXPECT_EQ((*sagittal)[std::size_t(0 * 9 + 0)], 600);
}

// One image: the acquired stack only, and no zero spacing anywhere.
TEST_F(GeometryTest, SingleImageImportsWithPositiveSpacings) {
  auto recipe = smallRecipe();
  recipe.images = 1;
  recipe.zPositions = {4.0};
  const auto series = stage(recipe);
  ASSERT_TRUE(import(series).ok());
  expectStacks(*series, recipe, {0});
  EXPECT_EQ(*series->imageAxialSizeZ(), 1);
  for (float spacing : {*series->imageAxialPixelSpacingZ(), *series->imageCoronalPixelSpacingY(),
                        *series->imageSagittalPixelSpacingY()})
    EXPECT_GT(spacing, 0.0f);
  EXPECT_EQ(*series->downloadProgress(), 4);
}

// Signed CT in HU and 16-bit MR: the values the display needs are stored,
// and the slices keep every stored bit.
TEST_F(GeometryTest, HeaderValuesAreStoredAndSamplesKeepEveryBit) {
  struct Case {
    const char* name;
    std::string modality;
    bool pixelSigned;
    int bitsStored;
    double intercept;
    std::optional<double> center, width;
    std::uint16_t (*pixel)(int, int, int);
  };
  const Case cases[] = {
      {"signed CT in HU", "CT", true, 16, 0, 40, 400,
       [](int i, int r, int c) { return std::uint16_t(std::int16_t(-1000 + 700 * ((i + r + c) % 4))); }},
      {"16-bit MR", "MR", false, 16, 0, std::nullopt, std::nullopt,
       [](int i, int r, int c) { return std::uint16_t(65535 - 9000 * i - 300 * r - c); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto recipe = smallRecipe();
    recipe.modality = k.modality;
    recipe.sopClassUID = k.modality == "CT" ? tools::kCTImageStorage : tools::kMRImageStorage;
    recipe.pixelSigned = k.pixelSigned;
    recipe.bitsStored = k.bitsStored;
    recipe.rescaleIntercept = k.intercept;
    recipe.windowCenter = k.center;
    recipe.windowWidth = k.width;
    recipe.pixel = k.pixel;
    const auto series = stage(recipe);
    ASSERT_TRUE(import(series).ok());
    expectStacks(*series, recipe, {1, 3, 0, 2});
    EXPECT_EQ(*series->pixelRepresentation(), k.pixelSigned ? 1 : 0);
    EXPECT_EQ(*series->imageBitsStored(), k.bitsStored);
    EXPECT_DOUBLE_EQ(*series->rescaleSlope(), 1.0);
    EXPECT_DOUBLE_EQ(*series->rescaleIntercept(), k.intercept);
    EXPECT_EQ(*series->photometricInterpretation(), "MONOCHROME2");
    EXPECT_EQ(series->imageWindowCenter(), k.center);
    EXPECT_EQ(series->imageWindowWidth(), k.width);
  }
}

}  // namespace

namespace {

// Names from a folder in the character set the files declare end up in
// the library as UTF-8.
TEST(LocalSeriesText, DecodesTheDeclaredCharacterSet) {
  struct Case {
    const char* charset;
    std::string name, description;  // as stored in the file
  };
  const Case cases[] = {
      {"ISO_IR 100", "M\xDCLLER^ANNA", "Sch\xE4" "del"},
      {"ISO_IR 192", "M\xC3\x9CLLER^ANNA", "Sch\xC3\xA4" "del"},
      {"", "MULLER^ANNA", "Schadel"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.charset);
    testsupport::ScratchDir dir("charset");
    tools::SyntheticSeriesRecipe recipe;
    recipe.images = 2;
    recipe.specificCharacterSet = k.charset;
    recipe.patientName = k.name;
    recipe.seriesDescription = k.description;
    tools::writeSyntheticSeries(recipe, dir.path());
    const auto local = import::readLocalSeries(dir.path());
    ASSERT_TRUE(std::holds_alternative<import::LocalSeries>(local));
    const auto& series = *std::get<import::LocalSeries>(local).series;
    const bool ascii = std::string(k.charset).empty();
    EXPECT_EQ(*series.patientName(), ascii ? "MULLER^ANNA" : "M\xC3\x9CLLER^ANNA");
    EXPECT_EQ(*series.seriesDescription(), ascii ? "Schadel" : "Sch\xC3\xA4" "del");
  }
}

}  // namespace
