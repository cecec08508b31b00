// Damaged series: absurd sizes, short or undecodable pixel data, other
// sample sizes, colour, unusable spacings and positions. Each import ends by
// itself, and either leaves the damaged images out with a reason or fails
// with a message; never a complete-looking wrong series.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <filesystem>
#include <functional>

#include "tests/import/ImportFixture.h"
#include "tests/import/ImportTestSupport.h"

namespace fs = std::filesystem;

namespace {

using Damage = std::function<void(DcmDataset&)>;

void damage(const std::string& path, const Damage& change) {
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(path.c_str()).good());
  change(*file.getDataset());
  ASSERT_TRUE(file.saveFile(path.c_str(), file.getDataset()->getOriginalXfer()).good());
}

Damage setString(const DcmTagKey& tag, const char* value) {
  return [tag, value](DcmDataset& ds) { ds.putAndInsertString(tag, value); };
}

Damage setNumber(const DcmTagKey& tag, Uint16 value) {
  return [tag, value](DcmDataset& ds) { ds.putAndInsertUint16(tag, value); };
}

// The compressed stream of every frame replaced by bytes no decoder takes.
void garbleFragments(DcmDataset& ds) {
  DcmElement* element = nullptr;
  ASSERT_TRUE(ds.findAndGetElement(DCM_PixelData, element).good());
  auto* pixels = static_cast<DcmPixelData*>(element);
  DcmPixelSequence* sequence = nullptr;
  ASSERT_TRUE(pixels->getEncapsulatedRepresentation(ds.getOriginalXfer(), nullptr, sequence).good());
  for (unsigned long i = 1; i < sequence->card(); ++i) {
    DcmPixelItem* item = nullptr;
    ASSERT_TRUE(sequence->getItem(item, i).good());
    std::vector<Uint8> junk(16, 0x5A);
    item->putUint8Array(junk.data(), junk.size());
  }
}

class DamagedSeriesTest : public importtest::ImportFixture {};

TEST_F(DamagedSeriesTest, DamagedImagesAreLeftOutWithAReason) {
  struct Case {
    const char* name;
    Damage change;
    std::string note;  // the row's note; the other four images make the stack
  };
  const Case cases[] = {
      {"65535 x 65535 in a small file", [](DcmDataset& ds) {
         ds.putAndInsertUint16(DCM_Rows, 65535);
         ds.putAndInsertUint16(DCM_Columns, 65535);
       }, "1 image left out: unsupported image size"},
      {"pixel data shorter than the size", setNumber(DCM_Rows, 64), "1 image left out: unsupported image size"},
      {"Bits Allocated 12", setNumber(DCM_BitsAllocated, 12), "1 image left out: unsupported sample size"},
      {"Bits Allocated 32", setNumber(DCM_BitsAllocated, 32), "1 image left out: unsupported sample size"},
      {"Samples per Pixel 3", [](DcmDataset& ds) {
         ds.putAndInsertUint16(DCM_SamplesPerPixel, 3);
         ds.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
       }, "1 image left out: colour image"},
      {"Pixel Spacing 0\\0", setString(DCM_PixelSpacing, "0\\0"), "1 image left out: invalid position or spacing"},
      {"Pixel Spacing negative", setString(DCM_PixelSpacing, "-0.5\\-0.5"), "1 image left out: invalid position or spacing"},
      {"Pixel Spacing inf", setString(DCM_PixelSpacing, "inf\\inf"), "1 image left out: invalid position or spacing"},
      {"Pixel Spacing text", setString(DCM_PixelSpacing, "abc\\def"), "1 image left out: invalid position or spacing"},
      {"Image Position text", setString(DCM_ImagePositionPatient, "a\\b\\c"), "1 image left out: invalid position or spacing"},
      {"Image Position infinite", setString(DCM_ImagePositionPatient, "0\\0\\1e999"), "1 image left out: invalid position or spacing"},
      {"orientation all zero", setString(DCM_ImageOrientationPatient, "0\\0\\0\\0\\0\\0"), "1 image left out: invalid position or spacing"},
      {"another size", [](DcmDataset& ds) {
         ds.putAndInsertUint16(DCM_Rows, 2);
         ds.putAndInsertUint16(DCM_Columns, 2);
       }, "1 image left out: other size"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tools::SyntheticSeriesRecipe recipe;
    recipe.images = 5;
    recipe.zPositions = {0, 1, 2, 3, 4};
    recipe.shuffleFileOrder = false;
    const auto files = generate(recipe);
    damage(files[4], k.change);  // the top slice
    const auto series = stageGenerated();
    ASSERT_TRUE(series);
    import::SeriesImporter importer(context_);
    const auto outcome = importer.moveSeriesToClient(series);
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_EQ(series->importNote().value_or(""), k.note);
    EXPECT_EQ(*series->imageAxialSizeZ(), 4);
    EXPECT_EQ(*series->imageAxialSizeX(), 16);
    EXPECT_EQ(*series->imageAxialPixelSpacingX(), 1.0f);
    EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingZ(), 1.0f);
    EXPECT_EQ(*series->downloadProgress(), 16);
    const auto top = importtest::sliceSamples(model::layout::sliceFilePath(folderOf(*series), "a_", 3));
    ASSERT_TRUE(top);
    EXPECT_EQ((*top)[5], tools::defaultPixel(recipe, 3, 0, 5));
  }
}

// When no image is usable the import fails with a message and writes no
// stack; in particular never all-black stacks because decoding failed.
TEST_F(DamagedSeriesTest, NoUsableImageFailsWithAMessage) {
  struct Case {
    const char* name;
    int images;
    std::string transferSyntax;
    Damage change;
    std::string message;
  };
  const Case cases[] = {
      {"one image claiming 65535 x 65535", 1, tools::xfer::kExplicitLittle, [](DcmDataset& ds) {
         ds.putAndInsertUint16(DCM_Rows, 65535);
         ds.putAndInsertUint16(DCM_Columns, 65535);
       }, "unsupported image size"},
      {"colour only", 3, tools::xfer::kExplicitLittle, setNumber(DCM_SamplesPerPixel, 3), "colour image"},
      {"undecodable compressed data", 3, tools::xfer::kJpegLossless, garbleFragments, "could be decoded"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tools::SyntheticSeriesRecipe recipe;
    recipe.images = k.images;
    recipe.transferSyntax = k.transferSyntax;
    for (const auto& file : generate(recipe)) damage(file, k.change);
    const auto series = stageGenerated();
    ASSERT_TRUE(series);
    import::SeriesImporter importer(context_);
    const auto outcome = importer.moveSeriesToClient(series);
    EXPECT_EQ(outcome.kind, platform::OutcomeKind::BadData);
    EXPECT_NE(outcome.message.find(k.message), std::string::npos) << outcome.message;
    EXPECT_LT(*series->downloadProgress(), k.images);
    EXPECT_EQ(sliceFiles(folderOf(*series)), 0);
  }
}

// A file cut short (DCMTK may still read its header), and one on which
// DCMTK's parser throws: the import ends by itself and neither becomes a
// picture of zeros.
TEST_F(DamagedSeriesTest, TruncatedAndUnparsableFilesAreLeftOut) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 5;
  recipe.zPositions = {0, 1, 2, 3, 4};
  recipe.shuffleFileOrder = false;
  generate(recipe);
  const auto series = stageGenerated();
  ASSERT_TRUE(series);
  const auto sorted = series->imagesSortedByKey("zPosition", true);
  const auto fileOf = [&](int i) { return folderOf(*series) + "CT." + *sorted[std::size_t(i)]->sopInstanceUID(); };
  fs::resize_file(fileOf(3), fs::file_size(fileOf(3)) - 300);  // inside the pixel data
  fs::resize_file(fileOf(2), 200);                             // inside the header
  fs::copy_file(testsupport::sourceDir() + "/tests/data/fuzz/damaged-directory-record.dcm", fileOf(4),
                fs::copy_options::overwrite_existing);
  import::SeriesImporter importer(context_);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  EXPECT_EQ(*series->imageAxialSizeZ(), 2);
  EXPECT_EQ(series->importNote().value_or(""), "3 images left out: unreadable");
}

}  // namespace
