// Data as scanners write it, read exactly: samples kept to their stored
// bits (overlay planes and noise above them never reach the picture),
// elements of unknown VR read through the dictionary, UIDs that are no
// UIDs kept out of paths, and the counts the import reports.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "import/Decoders.h"
#include "import/HeaderScan.h"
#include "import/SeriesImporter.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "tests/import/ImportFixture.h"
#include "tests/import/ImportTestSupport.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace fs = std::filesystem;
using importtest::sliceSamples;

namespace {

class ExactDataTest : public importtest::ImportFixture {
 protected:
  platform::Outcome import(const std::shared_ptr<model::Series>& series) {
    import::SeriesImporter importer(context_);
    return importer.moveSeriesToClient(series);
  }
};

// One stored word and the value DICOM gives it under one sample layout.
struct BitsCase {
  int bitsAllocated, bitsStored, highBit;
  bool pixelSigned;
  std::uint16_t raw;
  std::int32_t value;  // the stored value; the slice holds it as a 16-bit word
};

const BitsCase kBitsCases[] = {
    // 12 of 16 bits, the value in the low bits: the top four are overlay
    // planes or noise.
    {16, 12, 11, false, 0x0FFF, 4095},
    {16, 12, 11, false, 0xFFFF, 4095},
    {16, 12, 11, false, 0xF123, 0x123},
    {16, 12, 11, true, 0x0F0F, -241},
    {16, 12, 11, true, 0x07FF, 2047},
    {16, 12, 11, true, 0xF800, -2048},
    {16, 12, 11, true, 0x8001, 1},
    {16, 12, 11, true, 0xFFFF, -1},
    // The value in the high bits (High Bit 15), noise below.
    {16, 12, 15, false, 0xFFF0, 4095},
    {16, 12, 15, false, 0x123F, 0x123},
    {16, 12, 15, true, 0x8000, -2048},
    {16, 12, 15, true, 0xFFFF, -1},
    // 10 bits in the middle of the word.
    {16, 10, 12, false, 0xFFFF, 1023},
    {16, 10, 12, true, 0x1000, -512},
    // All 16 bits: nothing to take away.
    {16, 16, 15, false, 0xFFFF, 65535},
    {16, 16, 15, true, 0x8000, -32768},
    {16, 16, 15, true, 0x7FFF, 32767},
    {16, 15, 14, true, 0x4000, -16384},
    {16, 1, 0, false, 0xFFFE, 0},
    // 8 bits allocated.
    {8, 8, 7, false, 0xFF, 255},
    {8, 8, 7, true, 0x80, -128},
    {8, 6, 5, false, 0xFF, 63},
    {8, 6, 5, true, 0xE0, -32},
    {8, 6, 7, true, 0x84, -31},
};

std::string describe(const BitsCase& c) {
  char text[96];
  std::snprintf(text, sizeof text, "allocated %d stored %d high bit %d %s raw 0x%04X", c.bitsAllocated, c.bitsStored,
                c.highBit, c.pixelSigned ? "signed" : "unsigned", c.raw);
  return text;
}

// Every word of the table, through every way a slice is decoded: one read
// where the header pass found the samples, the toolkit frame by frame, and
// the toolkit after decompression (RLE).
TEST_F(ExactDataTest, SamplesKeepOnlyTheirStoredBits) {
  int n = 0;
  for (const BitsCase& c : kBitsCases) {
    for (const char* syntax : {tools::xfer::kExplicitLittle, tools::xfer::kRLE}) {
      SCOPED_TRACE(describe(c) + " in " + syntax);
      tools::SyntheticSeriesRecipe recipe;
      recipe.columns = 4;  // the word, and a zero beside it
      recipe.rows = 2;
      recipe.images = 1;
      recipe.bitsAllocated = c.bitsAllocated;
      recipe.bitsStored = c.bitsStored;
      recipe.highBit = c.highBit;
      recipe.pixelSigned = c.pixelSigned;
      recipe.transferSyntax = syntax;
      recipe.pixel = [&](int, int r, int col) { return r == 0 && col == 1 ? c.raw : std::uint16_t(0); };
      const std::string folder = scratch_.path() + "/bits" + std::to_string(n++);
      const auto files = tools::writeSyntheticSeries(recipe, folder);
      const auto expected = std::uint16_t(c.value);

      pacs::PacsCommands().decompressDicomFile(files[0], folder + "/slice.raw");
      const auto decoded = sliceSamples(folder + "/slice.raw");
      ASSERT_TRUE(decoded);
      ASSERT_EQ(decoded->size(), 8u);
      EXPECT_EQ((*decoded)[1], expected) << "toolkit";
      EXPECT_EQ((*decoded)[0], 0);

      const import::FileHeader header = import::scanFile(files[0], 0);
      if (!header.rawSamples) continue;
      std::vector<std::uint16_t> raw(8);
      ASSERT_TRUE(import::readRawSamples(files[0], *header.rawSamples, recipe.rows, recipe.columns, raw.data()));
      EXPECT_EQ(raw[1], expected) << "one read";
    }
  }
}

// A 12-bit signed CT stored in 16 bits whose top four bits carry an overlay
// (the pattern 0x0F0F where the overlay is off, 0xFF0F where it is on): every
// stack holds the stored value, -241, never +3855 or the overlay.
TEST_F(ExactDataTest, OverlayBitsOfASignedImageNeverReachTheStacks) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 6;
  recipe.rows = 4;
  recipe.images = 3;
  recipe.bitsStored = 12;
  recipe.pixelSigned = true;
  recipe.rescaleIntercept = 0;
  const auto overlay = [](int image, int r, int c) { return (image + r + c) % 3 == 0; };
  recipe.pixel = [&](int image, int r, int c) {
    if (c == 0) return std::uint16_t(overlay(image, r, c) ? 0xF0F0 : 0x00F0);  // +240, with and without overlay
    return std::uint16_t(overlay(image, r, c) ? 0xFF0F : 0x0F0F);
  };
  const auto series = stage(recipe);
  ASSERT_TRUE(series);
  ASSERT_TRUE(import(series).ok());
  tools::SyntheticSeriesRecipe expected = recipe;
  expected.pixel = [](int, int, int c) { return std::uint16_t(c == 0 ? 240 : std::uint16_t(std::int16_t(-241))); };
  importtest::expectStacks(folderOf(*series), expected, {0, 1, 2});
}

}  // namespace
