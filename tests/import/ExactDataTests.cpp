// Data as scanners write it, read exactly: samples kept to their stored
// bits (overlay planes and noise above them never reach the picture),
// elements of unknown VR read through the dictionary, UIDs that are no
// UIDs kept out of paths, and the counts the import reports.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "import/Decoders.h"
#include "import/DiskImport.h"
#include "import/DiskScan.h"
#include "import/HeaderScan.h"
#include "import/SeriesImporter.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "tests/import/ImportFixture.h"
#include "tests/import/ImportTestSupport.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace fs = std::filesystem;
using importtest::fileBytes;
using importtest::sliceSamples;

namespace {

const std::string kPydicomFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

std::uint16_t le16(const std::vector<unsigned char>& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) { return le16(b, at) | std::uint32_t(le16(b, at + 2)) << 16; }

// Rewrites an explicit VR little-endian file (without sequences) so that
// every element of its data set says VR UN, as some archives send them; the
// file meta information stays as it is.
void makeEveryElementUnknown(const std::string& path) {
  const auto bytes = fileBytes(path);
  ASSERT_TRUE(bytes);
  const std::vector<unsigned char>& in = *bytes;
  const auto longForm = [](char a, char b) {
    const std::string vr{a, b};
    return vr == "OB" || vr == "OW" || vr == "OF" || vr == "OD" || vr == "OL" || vr == "SQ" || vr == "UT" ||
           vr == "UN" || vr == "UC" || vr == "UR";
  };
  std::vector<unsigned char> out(in.begin(), in.begin() + 132);
  for (std::size_t at = 132; at + 8 <= in.size();) {
    const std::uint16_t group = le16(in, at);
    const char a = char(in[at + 4]), b = char(in[at + 5]);
    ASSERT_NE(std::string({a, b}), "SQ");
    const bool isLong = longForm(a, b);
    const std::uint32_t length = isLong ? le32(in, at + 8) : le16(in, at + 6);
    const std::size_t value = at + (isLong ? 12 : 8);
    ASSERT_LE(value + length, in.size());
    if (group == 0x0002) {
      out.insert(out.end(), in.begin() + long(at), in.begin() + long(value + length));
    } else {
      out.insert(out.end(), in.begin() + long(at), in.begin() + long(at + 4));
      const unsigned char header[] = {'U', 'N', 0, 0, std::uint8_t(length), std::uint8_t(length >> 8),
                                      std::uint8_t(length >> 16), std::uint8_t(length >> 24)};
      out.insert(out.end(), header, header + 8);
      out.insert(out.end(), in.begin() + long(value), in.begin() + long(value + length));
    }
    at = value + length;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(out.data()),
                                                                std::streamsize(out.size()));
}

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

// A CT whose every element is UN (explicit VR): found as a CT series and
// imported with its exact samples, as if each element had its own VR.
TEST_F(ExactDataTest, ACTWhoseEveryElementIsUnknownImportsExactly) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 5;
  recipe.rows = 4;
  recipe.images = 3;
  recipe.seriesInstanceUID = "1.2.826.0.1.3680043.25.1";
  const auto files = generate(recipe);
  for (const std::string& file : files) makeEveryElementUnknown(file);
  const import::ScanResult scan = import::DiskScan().scan({source_});
  ASSERT_EQ(scan.series.size(), 1u) << import::describeSkipped(scan.skipped);
  EXPECT_EQ(scan.series.front().modality, "CT");
  EXPECT_EQ(scan.skipped.total(), 0);
  const auto series = stageGenerated();
  ASSERT_TRUE(series);
  ASSERT_TRUE(import(series).ok());
  importtest::expectStacks(folderOf(*series), recipe, {0, 1, 2});
  EXPECT_EQ(*series->imageBitsStored(), 12);
  EXPECT_FALSE(series->importNote());
}

// Series and image "UIDs" that are no UIDs still import and show: their
// folder and files are named by a hash, never by the text, and the row says
// "invalid UID". A real UID keeps naming its folder itself.
TEST_F(ExactDataTest, TextsThatAreNoUIDsNeverBecomePaths) {
  struct Case {
    const char* series;
    std::vector<std::string> images;
  };
  const Case cases[] = {{"CT.SERIES.ONE", {"IMG-1", "IMG-2", "IMG-3"}},
                        {"../../outside", {"../a", "b/../../c", "1.2.3"}},
                        {"1.2.3.abc", {"1.2.3.4", "1.2.3.5", "1.2.3.6"}},
                        {"1.2.826.0.1.3680043.25.2", {"1.2.3.07", "1.2.3.8", "1.2.3.9"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    tools::SyntheticSeriesRecipe recipe;
    recipe.images = 3;
    recipe.seriesInstanceUID = c.series;
    recipe.sopInstanceUIDs = c.images;
    const auto series = stage(recipe);
    ASSERT_TRUE(series);
    ASSERT_TRUE(import(series).ok());
    bool valid = model::layout::isValidUID(c.series);
    for (const auto& image : c.images) valid = valid && model::layout::isValidUID(image);
    const std::string folder = folderOf(*series);
    const std::string name = fs::path(folder).parent_path().filename().string();
    if (model::layout::isValidUID(c.series)) {
      EXPECT_EQ(name, c.series) << "a real UID keeps its folder name";
    } else {
      EXPECT_TRUE(model::layout::isHashedUIDName(name)) << name;
      EXPECT_EQ(fs::path(folder).parent_path().parent_path(), fs::path(model::layout::seriesFolderPath("1")).parent_path().parent_path());
    }
    importtest::expectStacks(folder, recipe, {0, 1, 2});
    EXPECT_EQ(series->importNote().value_or(""), valid ? "" : "invalid UID");
    EXPECT_EQ(*series->imagesKept(), 3);
  }
  // Nothing was written beside the library's folders.
  EXPECT_FALSE(fs::exists(fs::path(model::layout::seriesFolderPath("1")).parent_path().parent_path() / "outside"));
}

// Files that repeat one SOP Instance UID: the first is kept; the others are
// counted in the row when their pixels differ, and not when the same image
// was simply found twice.
TEST_F(ExactDataTest, FilesRepeatingAnImageUIDWithOtherPixelsAreNoted) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  recipe.shuffleFileOrder = false;
  recipe.sopInstanceUIDs = {"1.2.826.0.1.3680043.25.9", "1.2.826.0.1.3680043.25.9", "1.2.826.0.1.3680043.25.9"};
  const auto files = generate(recipe);
  fs::create_directories(source_ + "/copy");
  fs::copy_file(files[0], source_ + "/copy/same.dcm");  // the same image twice: no news

  const import::ScanResult scan = import::DiskScan().scan({source_});
  ASSERT_EQ(scan.series.size(), 1u);
  EXPECT_EQ(scan.series.front().files.size(), 1u);
  EXPECT_EQ(scan.series.front().repeatedUIDs, 2);
  const auto series = stageGenerated();
  ASSERT_TRUE(series);
  ASSERT_TRUE(import(series).ok());
  EXPECT_EQ(series->importNote().value_or(""), "2 files repeat an image UID with other pixels: the first kept");
  EXPECT_EQ(*series->imagesKept(), 1);
  tools::SyntheticSeriesRecipe first = recipe;
  first.images = 1;
  importtest::expectStacks(folderOf(*series), first, {0});
}

// What is lossy: the transfer syntax, the wavelet of JPEG 2000, or the
// image's own statement that it once was.
TEST_F(ExactDataTest, LossyCompressionIsFoundWhereverItIsStated) {
  const std::string folder = scratch_.path() + "/lossy";
  fs::create_directories(folder);
  const auto copy = [&](const std::string& name, const std::string& as) {
    fs::copy_file(kPydicomFiles + name, folder + "/" + as, fs::copy_options::overwrite_existing);
    return folder + "/" + as;
  };
  const auto patch = [](const std::string& path, const std::string& from, const std::string& to) {
    auto bytes = fileBytes(path);
    std::string text(bytes->begin(), bytes->end());
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const auto without = [](const std::string& path, const DcmTagKey& tag) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(path.c_str()).good());
    ASSERT_TRUE(file.loadAllDataIntoMemory().good());  // saved over the file it was read from
    file.getDataset()->findAndDeleteElement(tag);
    ASSERT_TRUE(file.saveFile(path.c_str(), EXS_Unknown).good());
  };
  struct Case {
    std::string name, path;
    bool lossy;
  };
  std::vector<Case> cases = {
      {"JPEG extended", copy("JPEG-lossy.dcm", "extended.dcm"), true},
      {"JPEG 2000 irreversible", copy("JPEG2000.dcm", "j2k.dcm"), true},
      {"JPEG 2000 reversible only", copy("MR_small_jp2klossless.dcm", "j2kr.dcm"), false},
      {"uncompressed", copy("MR_small.dcm", "plain.dcm"), false},
      {"RLE", copy("MR_small_RLE.dcm", "rle.dcm"), false},
      {"JPEG-LS lossless", copy("MR_small_jpeg_ls_lossless.dcm", "jls.dcm"), false},
  };
  // The irreversible wavelet says it without the statement; a reversible
  // code stream under the syntax that allows both is no loss.
  cases.push_back({"JPEG 2000 wavelet 9-7, unstated", copy("JPEG2000.dcm", "j2k-unstated.dcm"), true});
  without(cases.back().path, DCM_LossyImageCompression);
  cases.push_back({"JPEG 2000 wavelet 5-3 under .91", copy("MR_small_jp2klossless.dcm", "j2kr91.dcm"), false});
  patch(cases.back().path, "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91");
  // Decompressed since, but once lossy: it says so.
  cases.push_back({"uncompressed, once lossy", copy("MR_small.dcm", "once.dcm"), true});
  {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(cases.back().path.c_str()).good());
    ASSERT_TRUE(file.loadAllDataIntoMemory().good());
    file.getDataset()->putAndInsertString(DCM_LossyImageCompression, "01");
    ASSERT_TRUE(file.saveFile(cases.back().path.c_str(), EXS_Unknown).good());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const import::FileHeader header = import::scanFile(c.path, 0);
    ASSERT_FALSE(header.problem);
    EXPECT_EQ(header.values.lossyCompressed, c.lossy);
  }
}

// An import marks a series whose kept images were lossy compressed; one in
// a lossless syntax is not marked.
TEST_F(ExactDataTest, ImportsMarkLossyCompressedSeries) {
  for (const char* syntax : {tools::xfer::kJpegExtended, tools::xfer::kJpegLossless}) {
    SCOPED_TRACE(syntax);
    tools::SyntheticSeriesRecipe recipe;
    recipe.images = 3;
    recipe.transferSyntax = syntax;
    const auto series = stage(recipe);
    ASSERT_TRUE(series);
    ASSERT_TRUE(import(series).ok());
    EXPECT_EQ(series->lossyCompressed(), std::string(syntax) == tools::xfer::kJpegExtended);
  }
}

// A disk import copies only the files its stack keeps: the scan's headers
// already rule the others out, and the import takes those headers for them,
// so it counts and names them all the same.
TEST_F(ExactDataTest, ADiskImportCopiesOnlyTheFilesItsStackKeeps) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 64;  // pixel data the header pass leaves in the file (uncompressed, read in one)
  recipe.rows = 48;
  recipe.images = 5;
  recipe.zPositions = {0, 1, 2, 0, 1};  // a localizer (a block of its own), and a repeat of position 1
  recipe.shuffleFileOrder = false;
  recipe.imageOrientations = {std::nullopt, std::nullopt, std::nullopt, tools::orientation::kSagittal};
  generate(recipe);
  const import::ScanResult scan = import::DiskScan().scan({source_});
  ASSERT_EQ(scan.series.size(), 1u);
  const import::FoundSeries& found = scan.series.front();
  import::LocalSeries local = import::makeLocalSeries(found);
  local.leftOutByScan = import::filesTheStackLeavesOut(found);
  ASSERT_TRUE(import::stageSeries(local));
  EXPECT_EQ(dicomFiles(*local.series), 4) << "the repeat is not copied (the localizer is a block of its own)";
  context_->insertObject(local.series);
  ASSERT_TRUE(context_->save());

  auto headers = std::make_shared<import::SeriesImporter::KnownHeaders>();
  for (const auto& f : found.files) (*headers)[f.sopInstanceUID] = f.header;
  import::SeriesImporter importer(context_);
  importer.setKnownHeaders(headers);
  ASSERT_TRUE(importer.moveSeriesToClient(local.series).ok());
  EXPECT_EQ(local.series->importNote().value_or(""), "1 image left out: duplicate position");
  EXPECT_EQ(*local.series->imagesKept(), 4);
  EXPECT_EQ(dicomFiles(*local.series), 0);
  importtest::expectStacks(folderOf(*local.series), recipe, {0, 1, 2});
}

}  // namespace
