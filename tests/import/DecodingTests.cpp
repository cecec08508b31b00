// Decoding DICOM files into slice files, previews, and the header pass.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "import/Decoders.h"
#include "import/DicomValues.h"
#include "import/HeaderScan.h"
#include "model/Image.h"
#include "model/Series.h"
#include "pacs/PacsCommands.h"
#include "pacs/ToolkitLog.h"
#include "platform/Log.h"
#include "platform/Files.h"
#include "tests/import/ImportTestSupport.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace fs = std::filesystem;
using importtest::fileBytes;
using importtest::sliceSamples;

namespace {

const std::string kPydicomFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// Returns the path where the slice should be, whether or not the decode wrote it, so callers must
// check that the file exists. The name gets ".raw" appended, so passing each source file's name
// gives every variant its own slice file.
std::string decodeToSlice(const std::string& dicom, const std::string& dir, const std::string& name) {
  const std::string slice = dir + "/" + name + ".raw";
  pacs::PacsCommands().decompressDicomFile(dicom, slice);
  return slice;
}

// Zero defaults matter: a tag that findAndGetUint16 does not find leaves its field at 0, so a file
// missing Rows or Columns yields an expected slice size of 0.
struct Geometry {
  Uint16 rows = 0, columns = 0, bitsAllocated = 0;
};

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros may only be used in
// functions returning void. A failed load is recorded, but the function still returns a zeroed
// Geometry.
Geometry geometryOf(const std::string& path) {
  DcmFileFormat file;
  EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
  Geometry g;
  file.getDataset()->findAndGetUint16(DCM_Rows, g.rows);
  file.getDataset()->findAndGetUint16(DCM_Columns, g.columns);
  file.getDataset()->findAndGetUint16(DCM_BitsAllocated, g.bitsAllocated);
  return g;
}

// A null value deletes the tag instead of setting it. The ASSERTs here end only this helper, not
// the calling test, so a failed rewrite is reported but the caller goes on.
void rewriteString(const std::string& path, const DcmTagKey& tag, const char* value) {
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(path.c_str()).good());
  if (value)
    ASSERT_TRUE(file.getDataset()->putAndInsertString(tag, value).good());
  else
    file.getDataset()->findAndDeleteElement(tag);
  // Saving in the file's original transfer syntax keeps the rest of the file encoded as it was, so
  // only the named element changes.
  ASSERT_TRUE(file.saveFile(path.c_str(), file.getDataset()->getOriginalXfer()).good());
}

class DecodingTest : public ::testing::Test {
 protected:
  // Each test gets its own scratch folder for slices, generated series and copies.
  testsupport::ScratchDir dir_{"decode"};
};

// Every lossless variant of MR_small decodes to exactly its pixels.
TEST_F(DecodingTest, LosslessVariantsOfMRSmallGiveIdenticalSlices) {
  // MR_small decodes as the reference. Every other variant must produce the same bytes.
  const auto reference = fileBytes(decodeToSlice(kPydicomFiles + "MR_small.dcm", dir_.path(), "reference"));
  ASSERT_TRUE(reference);
  // MR_small is 64 by 64 with 16-bit samples: 64 * 64 * 2 = 8192 bytes.
  ASSERT_EQ(reference->size(), 64u * 64u * 2u);
  for (const char* variant : {"MR_small_implicit.dcm", "MR_small_bigendian.dcm", "MR_small_expb.dcm",
                              "MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_jp2klossless.dcm"}) {
    SCOPED_TRACE(variant);
    const auto slice = fileBytes(decodeToSlice(kPydicomFiles + variant, dir_.path(), variant));
    ASSERT_TRUE(slice) << "no slice file";
    // A byte-for-byte comparison. Any difference in byte order, sample width or decoded value
    // fails it.
    EXPECT_TRUE(*slice == *reference);
  }
}

// Compressed and deflated files of other kinds decode to a slice of the
// stated size (16-bit samples; 8-bit sources widened).
TEST_F(DecodingTest, OtherSyntaxesDecodeToSlicesOfTheirSize) {
  for (const char* name : {"CT_small.dcm", "JPGExtended.dcm", "JPEG-lossy.dcm", "JPEG2000.dcm", "image_dfl.dcm"}) {
    SCOPED_TRACE(name);
    const Geometry g = geometryOf(kPydicomFiles + name);
    const auto slice = fileBytes(decodeToSlice(kPydicomFiles + name, dir_.path(), name));
    ASSERT_TRUE(slice) << "no slice file";
    // 8- and 16-bit sources both give 2 bytes per sample in the slice, and wider ones keep their
    // own width. For example, BitsAllocated 8 gives 2 and 32 gives 4.
    const std::size_t bytesPerSample = g.bitsAllocated <= 16 ? 2 : g.bitsAllocated / 8;
    EXPECT_EQ(slice->size(), std::size_t(g.rows) * g.columns * bytesPerSample);
  }
}

TEST_F(DecodingTest, UndecodableFilesLeaveNoSliceFile) {
  const std::string garbage = dir_.path() + "/garbage.dcm";
  ASSERT_TRUE(platform::writeFileAtomically(garbage, "not DICOM", 9));
  // Three ways to fail: a cut-short DICOM file, a file that is not DICOM at all (the nine bytes
  // written above), and a path with no file.
  for (const std::string& source : {kPydicomFiles + "MR_truncated.dcm", garbage, dir_.path() + "/absent.dcm"}) {
    SCOPED_TRACE(source);
    const std::string slice = dir_.path() + "/out.raw";
    // A slice left from an earlier attempt must not survive a failed decode.
    ASSERT_TRUE(platform::writeFileAtomically(slice, "old", 3));
    pacs::PacsCommands().decompressDicomFile(source, slice);
    EXPECT_FALSE(fs::exists(slice));
  }
}

// The header pass says where uncompressed little-endian 16-bit samples lie,
// and one read there gives the slice; anything else (other byte order,
// compressed, 8 bits, several frames) goes through the toolkit.
TEST_F(DecodingTest, RawSamplesAreFoundOnlyWhereOneReadGivesTheSlice) {
  // raw states whether the header pass must report where the samples lie, so that a single read
  // can fill the slice.
  struct Case {
    const char* name;
    const char* syntax;
    int bitsAllocated;
    bool multiFrame;
    bool raw;
  };
  const Case cases[] = {{"implicit", tools::xfer::kImplicitLittle, 16, false, true},
                        {"explicit", tools::xfer::kExplicitLittle, 16, false, true},
                        {"big-endian", tools::xfer::kExplicitBig, 16, false, false},
                        {"deflated", tools::xfer::kDeflated, 16, false, false},
                        {"rle", tools::xfer::kRLE, 16, false, false},
                        {"8-bit", tools::xfer::kExplicitLittle, 8, false, false},
                        {"multi-frame", tools::xfer::kExplicitLittle, 16, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::SyntheticSeriesRecipe recipe;
    recipe.columns = 64;  // pixel data larger than what the header pass loads
    recipe.rows = 48;
    recipe.images = 2;
    recipe.transferSyntax = c.syntax;
    recipe.bitsAllocated = c.bitsAllocated;
    // Stored bits are set to 8 as well, so that stored bits do not exceed the 8 allocated. The
    // default recipe stores 12 bits, as the header test below reads back.
    if (c.bitsAllocated == 8) recipe.bitsStored = 8;
    recipe.multiFrame = c.multiFrame;
    const auto files = tools::writeSyntheticSeries(recipe, dir_.path() + "/raw-" + c.name);
    const import::FileHeader header = import::scanFile(files.front(), 0);
    ASSERT_FALSE(header.problem);
    // The header pass must offer the raw location exactly for the two uncompressed little-endian
    // 16-bit single-frame cases, and must withhold it for the other five.
    ASSERT_EQ(header.rawSamples.has_value(), c.raw);
    if (!c.raw) continue;
    // One sample per pixel: 64 * 48 = 3072 samples, or 6144 bytes.
    std::vector<std::uint16_t> samples(std::size_t(recipe.columns * recipe.rows));
    ASSERT_TRUE(import::readRawSamples(files.front(), *header.rawSamples, recipe.rows, recipe.columns, samples.data()));
    // Every sample of image 0 must equal what the generator wrote at that row and column.
    for (int r = 0; r < recipe.rows; ++r)
      for (int col = 0; col < recipe.columns; ++col)
        ASSERT_EQ(samples[std::size_t(r * recipe.columns + col)], tools::defaultPixel(recipe, 0, r, col)) << r << "," << col;
    // Another size, or a file cut short since, is not read.
    EXPECT_FALSE(import::readRawSamples(files.front(), *header.rawSamples, recipe.rows - 1, recipe.columns, samples.data()));
    // Cuts the file two bytes short of the end of the pixel data, so the last 16-bit sample is
    // missing and the read must fail.
    fs::resize_file(files.front(), header.rawSamples->offset + header.rawSamples->bytes - 2);
    EXPECT_FALSE(import::readRawSamples(files.front(), *header.rawSamples, recipe.rows, recipe.columns, samples.data()));
  }
}

// Our generator's syntaxes: lossless ones give back exactly the written
// samples, lossy ones a slice of the right size.
TEST_F(DecodingTest, GeneratedTransferSyntaxesDecode) {
  struct Case {
    const char* syntax;
    bool lossless;
  };
  // Eight of these syntaxes must reproduce every sample exactly. The two lossy ones, JPEG extended
  // and JPEG-LS near-lossless, are checked only for size.
  const Case cases[] = {{tools::xfer::kImplicitLittle, true},    {tools::xfer::kExplicitLittle, true},
                        {tools::xfer::kExplicitBig, true},       {tools::xfer::kDeflated, true},
                        {tools::xfer::kRLE, true},               {tools::xfer::kJpegLossless, true},
                        {tools::xfer::kJpegLosslessSV1, true},   {tools::xfer::kJpegLSLossless, true},
                        {tools::xfer::kJpegExtended, false},     {tools::xfer::kJpegLSNearLossless, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syntax);
    tools::SyntheticSeriesRecipe recipe;
    recipe.columns = 7;
    recipe.rows = 5;
    recipe.images = 2;
    recipe.transferSyntax = c.syntax;
    // Each syntax gets its own folder, and the decoded slices are written next to the generated
    // images.
    const std::string folder = dir_.path() + "/" + c.syntax;
    const auto files = tools::writeSyntheticSeries(recipe, folder);
    for (int image = 0; image < recipe.images; ++image) {
      const auto samples = sliceSamples(decodeToSlice(files[image], folder, "slice" + std::to_string(image)));
      ASSERT_TRUE(samples);
      // 7 columns by 5 rows gives 35 samples.
      ASSERT_EQ(samples->size(), 35u);
      if (!c.lossless) continue;
      for (int r = 0; r < recipe.rows; ++r)
        for (int col = 0; col < recipe.columns; ++col)
          ASSERT_EQ((*samples)[r * recipe.columns + col], tools::defaultPixel(recipe, image, r, col)) << r << "," << col;
    }
  }
}

// JPEG baseline carries 8-bit samples only; it decodes to 16-bit slices.
TEST_F(DecodingTest, JpegBaselineDecodesToWidenedSlices) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 16;
  recipe.rows = 8;
  recipe.images = 1;
  recipe.bitsAllocated = 8;
  recipe.bitsStored = 8;
  recipe.rescaleIntercept = 0;
  recipe.transferSyntax = tools::xfer::kJpegBaseline;
  // A smooth ramp over the full 0..255 range (DCMTK's lossy encoder maps the
  // image's value range onto 8 bits; over the full range that is identity).
  auto ramp = [](int r, int c) { return std::uint16_t(std::min(255, (r * 16 + c) * 2 + (r == 7 && c == 15))); };
  recipe.pixel = [&](int, int r, int c) { return ramp(r, c); };
  const auto files = tools::writeSyntheticSeries(recipe, dir_.path() + "/baseline");
  const auto samples = sliceSamples(decodeToSlice(files[0], dir_.path(), "baseline"));
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 128u);
  // Baseline JPEG is lossy, so each of the 128 samples may differ from the ramp by up to 12.
  for (int i = 0; i < 128; ++i) EXPECT_NEAR((*samples)[i], ramp(i / 16, i % 16), 12) << i;
}

// A slice file always holds 16-bit samples: 8-bit sources are widened,
// signed ones sign-extended.
TEST_F(DecodingTest, EightBitSamplesAreWidened) {
  // Six combinations: signed and unsigned samples, each in two uncompressed syntaxes and RLE.
  for (bool pixelSigned : {false, true}) {
    for (const char* syntax : {tools::xfer::kExplicitLittle, tools::xfer::kImplicitLittle, tools::xfer::kRLE}) {
      SCOPED_TRACE(std::string(syntax) + (pixelSigned ? " signed" : " unsigned"));
      tools::SyntheticSeriesRecipe recipe;
      recipe.columns = 3;
      recipe.rows = 2;
      recipe.images = 1;
      recipe.bitsAllocated = 8;
      recipe.bitsStored = 8;
      recipe.pixelSigned = pixelSigned;
      recipe.transferSyntax = syntax;
      // The values straddle the signed 8-bit boundary between 127 and 128, so sign extension
      // shows.
      const std::uint8_t values[] = {0, 1, 127, 128, 200, 255};
      recipe.pixel = [&](int, int r, int c) { return std::uint16_t(values[r * 3 + c]); };
      const auto files = tools::writeSyntheticSeries(recipe, dir_.path() + "/eight");
      const auto samples = sliceSamples(decodeToSlice(files[0], dir_.path(), "eight"));
      ASSERT_TRUE(samples);
      ASSERT_EQ(samples->size(), 6u);
      for (int i = 0; i < 6; ++i) {
        // For signed data the byte is read as int8 and sign-extended. For example, 128 becomes
        // -128, stored as 0xFF80, 200 becomes 0xFFC8 and 255 becomes 0xFFFF. Unsigned data keeps
        // the value as is.
        const std::uint16_t expected = pixelSigned ? std::uint16_t(std::int16_t(std::int8_t(values[i]))) : values[i];
        EXPECT_EQ((*samples)[i], expected) << i;
      }
    }
  }
}

TEST_F(DecodingTest, PreviewKeepsTheAspectAndWritesTheBitmapBeside) {
  struct Case {
    int columns, rows, width, expectedHeight;
  };
  // The height is the width times rows over columns. Thus 512x256 at 128 wide gives 64, and 64x128
  // gives 256, which is larger than the source.
  for (const Case c : {Case{512, 512, 128, 128}, Case{512, 256, 128, 64}, Case{64, 128, 128, 256}}) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    tools::SyntheticSeriesRecipe recipe;
    recipe.columns = c.columns;
    recipe.rows = c.rows;
    recipe.images = 1;
    recipe.transferSyntax = tools::xfer::kJpegLossless;
    const auto files = tools::writeSyntheticSeries(recipe, dir_.path() + "/preview" + std::to_string(c.rows));
    // The call both returns the preview and writes it as a bitmap at the source path with ".bmp"
    // appended. Both results are checked.
    const auto image = pacs::PacsCommands::generateThumbnailFrom(files[0], c.width);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), c.width);
    EXPECT_EQ(image->height(), c.expectedHeight);
    // Reads the bitmap back from disk, so this checks the written file and not only the returned
    // image.
    const QImage bmp(QString::fromStdString(files[0] + ".bmp"));
    EXPECT_EQ(bmp.width(), c.width);
    EXPECT_EQ(bmp.height(), c.expectedHeight);
  }
}

// Previews start from the viewer's first window: the image's own, else
// 40/400 HU for CT, else the data's 1st to 99th percentile.
TEST_F(DecodingTest, PreviewsAreWindowedAsTheViewerFirstShowsTheSeries) {
  struct Case {
    const char* what;
    std::string modality;
    bool withWindow;
    int bitsStored;
    double intercept;
    std::uint16_t low, middle, high;  // stored values of three bands of columns
  };
  // Each case puts its three bands at the bottom, centre and top of its window. For MR with centre
  // 3010 and width 6020, the window spans 0 to 6020. For CT the intercept of -1024 turns 864, 1064
  // and 1264 into -160, 40 and 240 HU, which is 40/400 exactly. For MR without a window, the 1st
  // and 99th percentiles of the three bands are 0 and 6020.
  const Case cases[] = {
      {"16-bit MR with its own window", "MR", true, 16, 0, 0, 3010, 6020},
      {"16-bit MR without one: its data", "MR", false, 16, 0, 0, 3010, 6020},
      {"CT without one: 40/400 HU", "CT", false, 12, -1024, 864, 1064, 1264},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools::SyntheticSeriesRecipe recipe;
    recipe.modality = c.modality;
    if (c.modality == "MR") recipe.sopClassUID = tools::kMRImageStorage;
    recipe.columns = recipe.rows = 64;
    recipe.images = 1;
    recipe.bitsStored = c.bitsStored;
    recipe.rescaleIntercept = c.intercept;
    // Rescale values are written only for CT, so the MR images carry no intercept.
    recipe.withRescale = c.modality == "CT";
    if (c.withWindow) recipe.windowCenter = 3010, recipe.windowWidth = 6020;
    // The bands are columns 0 to 21, 22 to 42 and 43 to 63: 22, 21 and 21 columns.
    recipe.pixel = [&c](int, int, int column) { return column < 22 ? c.low : column < 43 ? c.middle : c.high; };
    const auto files = tools::writeSyntheticSeries(recipe, dir_.path() + "/windowed-" + c.modality +
                                                               std::to_string(c.withWindow));
    const auto preview = pacs::PacsCommands::generateThumbnailFrom(files[0], 64);
    ASSERT_TRUE(preview);
    const QImage& image = preview->qimage();
    // The preview is 64 wide like the image, so columns 10, 32 and 54 on row 32 fall in the low,
    // middle and high bands. They must come out black, mid-grey and white.
    EXPECT_LE(qGray(image.pixel(10, 32)), 2);
    EXPECT_NEAR(qGray(image.pixel(32, 32)), 128, 3);
    EXPECT_GE(qGray(image.pixel(54, 32)), 253);
  }
}

TEST_F(DecodingTest, PreviewOfAnUnreadableFileIsNothingAndWritesNothing) {
  for (const std::string& source : {kPydicomFiles + "MR_truncated.dcm", dir_.path() + "/absent.dcm"}) {
    // Working on a copy in the scratch folder means a bitmap written beside it would land there.
    // The absent source is never copied, so its copy path does not exist.
    const std::string copy = dir_.path() + "/" + fs::path(source).filename().string();
    if (fs::exists(source)) fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    EXPECT_FALSE(pacs::PacsCommands::generateThumbnailFrom(copy, 128)) << source;
    EXPECT_FALSE(fs::exists(copy + ".bmp")) << source;
  }
}

// RLE frames whose header lies about the fragment (the inputs that crashed
// the toolkit's decoder under the preview): neither a preview nor samples,
// on the preview's path and on the import's, for each frame.
TEST_F(DecodingTest, DamagedRleFramesGiveNeitherAPreviewNorSamples) {
  // Damaged inputs are read from the source tree's corpus folder. Files whose names do not start
  // with "damaged-rle-" are skipped.
  const fs::path corpus = testsupport::sourceDir() + "/tests/data/fuzz";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("damaged-rle-", 0) != 0) continue;
    SCOPED_TRACE(name);
    ++seen;
    const std::string copy = dir_.path() + "/" + name;
    fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
    // The multi-frame ones have a whole first frame, which the preview shows.
    const bool multiFrame = name.find("-mf-") != std::string::npos;
    // Single-frame damaged files give no preview and no bitmap. Multi-frame files give both, from
    // their whole first frame.
    EXPECT_EQ(pacs::PacsCommands::generateThumbnailFrom(copy, 64).has_value(), multiFrame);
    EXPECT_EQ(fs::exists(copy + ".bmp"), multiFrame);
    const import::FileHeader header = import::scanFile(copy, 0);
    import::FrameDecoder decoder;
    for (const auto& frame : header.frames) {
      std::vector<std::uint16_t> samples(std::size_t(frame.rows) * std::size_t(frame.columns));
      // Decoding through the import path must succeed only for frame 0 of a multi-frame file. A
      // file whose scan lists no frames is checked only through the preview.
      EXPECT_EQ(decoder.decode(copy, frame.frame, frame.rows, frame.columns, samples.data()),
                multiFrame && frame.frame == 0)
          << frame.frame;
    }
  }
  // Requiring at least 10 matches keeps a missing or renamed corpus from passing with nothing
  // tested.
  EXPECT_GE(seen, 10);
}

// A JPEG 2000 code stream cut short (its later packets and tiles missing)
// is not decoded into a picture with zeros where they would be.
TEST_F(DecodingTest, JpegTwoThousandCutShortDoesNotDecode) {
  const std::string copy = dir_.path() + "/j2k-cut.dcm";
  fs::copy_file(kPydicomFiles + "MR_small_jp2klossless.dcm", copy, fs::copy_options::overwrite_existing);
  std::vector<std::uint16_t> samples(64 * 64);
  // The intact copy must decode first, so the failure at the end can only come from the cut.
  ASSERT_TRUE(import::FrameDecoder().decode(copy, 0, 64, 64, samples.data()));
  {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(copy.c_str()).good());
    DcmElement* element = nullptr;
    ASSERT_TRUE(file.getDataset()->findAndGetElement(DCM_PixelData, element).good());
    DcmPixelSequence* sequence = nullptr;
    ASSERT_TRUE(static_cast<DcmPixelData*>(element)
                    ->getEncapsulatedRepresentation(file.getDataset()->getOriginalXfer(), nullptr, sequence)
                    .good());
    DcmPixelItem* item = nullptr;
    // In encapsulated pixel data, item 0 is the basic offset table, so item 1 is the first
    // fragment of the code stream.
    ASSERT_TRUE(sequence->getItem(item, 1).good());
    Uint8* data = nullptr;
    ASSERT_TRUE(item->getUint8Array(data).good());
    // Keeps half the fragment, rounded down to an even length, since DICOM item lengths are even.
    // For example, 1003 bytes give 501, then 500.
    std::vector<Uint8> half(data, data + (item->getLength() / 2 & ~1u));
    item->putUint8Array(half.data(), Uint32(half.size()));
    ASSERT_TRUE(file.saveFile(copy.c_str(), file.getDataset()->getOriginalXfer()).good());
  }
  // The same decoder that read the intact copy must now refuse, rather than return samples with
  // zeros for the lost packets.
  EXPECT_FALSE(import::FrameDecoder().decode(copy, 0, 64, 64, samples.data()));
}

// The toolkit's warnings reach our log, and only at the level ours shows:
// at "error" a file that gives thousands of them gives no line.
TEST_F(DecodingTest, ToolkitWarningsFollowOurLogLevel) {
  const std::string path = dir_.path() + "/zeros-after-meta.dcm";
  {
    // A valid start, then zeros the toolkit reads as empty elements.
    std::ofstream out(path, std::ios::binary);
    // The standard 128-byte preamble followed by the "DICM" marker, so the toolkit starts reading
    // this as a DICOM file.
    const std::string preamble(128, '\0');
    out << preamble << "DICM";
    const unsigned char group[] = {0x02, 0x00, 0x00, 0x00, 'U', 'L', 4, 0, 0, 0, 0, 0};
    out.write(reinterpret_cast<const char*>(group), sizeof group);
    out << std::string(4096, '\0');
  }
  // The log level is process-wide, so it is saved here and restored at the end for later tests.
  const platform::LogLevel before = platform::logLevel();
  const auto warnings = [&](platform::LogLevel level) {
    platform::setLogLevel(level);
    // Routing is redone after each level change, as it is again at the end, so the toolkit's
    // messages are filtered at the level just set.
    pacs::routeToolkitLog();
    platform::LogCapture capture;
    DcmFileFormat file;
    (void)file.loadFile(path.c_str());
    int toolkit = 0;
    // Counts only the captured lines that carry the "toolkit: " marker, leaving out the test's own
    // log lines.
    for (const auto& line : capture.lines()) toolkit += line.find("toolkit: ") != std::string::npos;
    return toolkit;
  };
  EXPECT_GT(warnings(platform::LogLevel::Warning), 0);
  EXPECT_EQ(warnings(platform::LogLevel::Error), 0);
  platform::setLogLevel(before);
  pacs::routeToolkitLog();
}

// The decoders are registered once, whichever threads get there first.
TEST_F(DecodingTest, ConcurrentFirstDecodesAllSucceed) {
  std::vector<std::thread> threads;
  // A vector of int, not of bool: vector<bool> packs its elements into shared bits, so threads
  // writing different elements would race. Separate ints do not.
  std::vector<int> ok(6, 0);
  const char* names[] = {"MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_jp2klossless.dcm",
                         "JPGExtended.dcm", "CT_small.dcm", "JPEG2000.dcm"};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, so each thread keeps its own index while the loop moves on. Each
    // thread writes only its own entry of ok.
    threads.emplace_back([&, t] {
      const std::string slice = decodeToSlice(kPydicomFiles + names[t], dir_.path(), "thread" + std::to_string(t));
      ok[t] = fs::exists(slice) ? 1 : 0;
    });
  }
  // All threads are joined before ok is read, so every write is visible to the checks.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[t], 1) << names[t];
}

TEST(DicomValues, DecimalTextsReadLikeTheSystemDoes) {
  struct Case {
    const char* text;
    double value;
  };
  // Leading spaces, a plus sign and an exponent are accepted. Reading stops at the first character
  // that does not fit, so "7.5mm" gives 7.5. Text with no number in front, and the empty string,
  // give 0.
  for (const Case c : {Case{"0.5", 0.5}, Case{"  -12.25", -12.25}, Case{"+3", 3}, Case{"1e2", 100},
                       Case{"7.5mm", 7.5}, Case{"abc", 0}, Case{"", 0}, Case{".25", 0.25}}) {
    EXPECT_DOUBLE_EQ(import::decimalValue(c.text), c.value) << '"' << c.text << '"';
  }
  // The C++ literal is a\b\\c. A doubled backslash yields an empty value between b and c rather
  // than being skipped.
  EXPECT_EQ(import::splitValues("a\\b\\\\c"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(import::splitValues("x"), std::vector<std::string>{"x"});
}

// The header pass, on a series whose images lie in a folder as the retrieval
// leaves them ("<modality>.<SOP UID>").
class HeaderTest : public DecodingTest {
 protected:
  // Writes the recipe's files to a temporary folder and copies each into the series folder under
  // its modality and SOP Instance UID. For each file it adds an Image with that UID and index i.
  // The z position starts at -1000 - i, so a test can tell whether the header pass overwrote it.
  std::shared_ptr<model::Series> makeSeries(const tools::SyntheticSeriesRecipe& recipe, std::vector<std::string>* paths) {
    auto series = model::Series::create();
    series->setSeriesModality(recipe.modality);
    const std::string tmp = dir_.path() + "/gen";
    const auto files = tools::writeSyntheticSeries(recipe, tmp);
    for (int i = 0; i < recipe.images; ++i) {
      DcmFileFormat file;
      file.loadFile(files[i].c_str());
      OFString sop;
      file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, sop);
      auto image = model::Image::create();
      image->setSopInstanceUID(std::string(sop.c_str()));
      image->setIndex(i);
      image->setZPosition(-1000.0f - i);  // what a search would have set
      series->addImagesObject(image);
      // folder() ends in a slash, so the file name can be appended directly.
      const std::string target = folder() + recipe.modality + "." + sop.c_str();
      fs::copy_file(files[i], target, fs::copy_options::overwrite_existing);
      if (paths) paths->push_back(target);
    }
    // Only the renamed copies in the series folder remain.
    fs::remove_all(tmp);
    return series;
  }
  std::string folder() const { return dir_.path() + "/series/"; }
  // The series folder must exist before makeSeries copies into it. Otherwise fs::copy_file throws.
  void SetUp() override { fs::create_directories(folder()); }
};

TEST_F(HeaderTest, ReadsSizesSpacingsAndPositionsInAnyFileOrder) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.columns = 5;
  recipe.rows = 3;
  recipe.images = 4;
  recipe.spacingX = 0.7;  // column spacing
  recipe.spacingY = 0.5;  // row spacing
  recipe.zPositions = {4.0, -2.0, 10.0, 1.0};  // uneven, not in file order
  const auto series = makeSeries(recipe, nullptr);
  pacs::PacsCommands().getSeriesAndImageInfosFrom(folder(), *series);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingX(), 0.7f);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingY(), 0.5f);
  // The z spacing is the extent over the gaps, not any single gap. Sorted, the positions are -2,
  // 1, 4, 10: the gaps are 3, 3 and 6, and (10 - (-2)) / 3 = 4.
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingZ(), 12.0f / 3.0f);
  EXPECT_EQ(*series->imageAxialSizeX(), 5);
  EXPECT_EQ(*series->imageAxialSizeY(), 3);
  EXPECT_EQ(*series->imageBitsAllocated(), 16);
  // 16 allocated and 12 stored bits come from the recipe's defaults.
  EXPECT_EQ(*series->imageBitsStored(), 12);
  for (const auto& image : series->images())
    EXPECT_FLOAT_EQ(*image->zPosition(), float(recipe.zPositions[*image->index()]));
}

// Too few values, an unreadable file: each such image is unusable, and
// with none left the attributes keep what they had (no half-read spacing).
TEST_F(HeaderTest, ShortValuesAndUnreadableFilesLeaveAttributesAlone) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 3;
  recipe.spacingX = 0.8;
  recipe.spacingY = 0.8;
  recipe.zPositions = {0, 5, 10};
  std::vector<std::string> paths;
  const auto series = makeSeries(recipe, &paths);
  rewriteString(paths[0], DCM_PixelSpacing, "0.3");        // one value only
  rewriteString(paths[1], DCM_ImagePositionPatient, "1\\2");  // two values only
  platform::removeItem(paths[2]);                           // never arrived
  // Known prior values that no file carries, so any overwrite by a half-read file shows.
  series->setImageAxialPixelSpacingX(9.0f);
  series->setImageAxialPixelSpacingY(9.0f);
  series->setImageAxialPixelSpacingZ(2.0f);
  pacs::PacsCommands().getSeriesAndImageInfosFrom(folder(), *series);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingX(), 9.0f);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingY(), 9.0f);
  // Sorting by index ascending lines each image up with the -1000 - i value it was given.
  const auto sorted = series->imagesSortedByKey("index", true);
  EXPECT_FLOAT_EQ(*sorted[0]->zPosition(), -1000.0f);  // kept from the search
  EXPECT_FLOAT_EQ(*sorted[1]->zPosition(), -1001.0f);
  EXPECT_FLOAT_EQ(*sorted[2]->zPosition(), -1002.0f);
  // With no image usable, the z spacing also keeps the value set before the pass.
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingZ(), 2.0f);
}

TEST_F(HeaderTest, ShortPixelSpacingInEveryFileKeepsTheOldSpacing) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.images = 2;
  std::vector<std::string> paths;
  const auto series = makeSeries(recipe, &paths);
  for (const auto& p : paths) rewriteString(p, DCM_PixelSpacing, "0.3");
  // Different values for X and Y, so a swap of the kept spacings would also fail.
  series->setImageAxialPixelSpacingX(9.0f);
  series->setImageAxialPixelSpacingY(8.0f);
  pacs::PacsCommands().getSeriesAndImageInfosFrom(folder(), *series);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingX(), 9.0f);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingY(), 8.0f);
}

}  // namespace
