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

// Loads the file, lets the change edit its dataset, and saves it back in the transfer syntax it
// was read with, so only the edited elements differ; an ASSERT failing here records the failure
// and returns from this helper only, not from the test.
void damage(const std::string& path, const Damage& change) {
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(path.c_str()).good());
  change(*file.getDataset());
  ASSERT_TRUE(file.saveFile(path.c_str(), file.getDataset()->getOriginalXfer()).good());
}

// The lambda captures the pointer, not a copy of the text, so the value must outlive the Damage;
// string literals do.
Damage setString(const DcmTagKey& tag, const char* value) {
  return [tag, value](DcmDataset& ds) { ds.putAndInsertString(tag, value); };
}

Damage setNumber(const DcmTagKey& tag, Uint16 value) {
  return [tag, value](DcmDataset& ds) { ds.putAndInsertUint16(tag, value); };
}

// The compressed stream of every frame replaced by bytes no decoder takes.
void garbleFragments(DcmDataset& ds) {
  // The cast assumes the element found is DCMTK's pixel data element, as it is for a file holding
  // encapsulated frames.
  DcmElement* element = nullptr;
  ASSERT_TRUE(ds.findAndGetElement(DCM_PixelData, element).good());
  auto* pixels = static_cast<DcmPixelData*>(element);
  DcmPixelSequence* sequence = nullptr;
  // Fetches the pixel sequence stored for the file's own compressed syntax rather than converting
  // to another.
  ASSERT_TRUE(pixels->getEncapsulatedRepresentation(ds.getOriginalXfer(), nullptr, sequence).good());
  // Starts at item 1 because item 0 of a pixel sequence is the basic offset table; each later
  // fragment becomes 16 bytes of one repeated value.
  for (unsigned long i = 1; i < sequence->card(); ++i) {
    DcmPixelItem* item = nullptr;
    ASSERT_TRUE(sequence->getItem(item, i).good());
    std::vector<Uint8> junk(16, 0x5A);
    item->putUint8Array(junk.data(), junk.size());
  }
}

// The fixture supplies generate, stageGenerated, context_, folderOf and sliceFiles used below.
class DamagedSeriesTest : public importtest::ImportFixture {};

TEST_F(DamagedSeriesTest, DamagedImagesAreLeftOutWithAReason) {
  // Each case damages only the top slice, so the other four images must still form the stack.
  struct Case {
    const char* name;
    Damage change;
    std::string note;  // the row's note; the other four images make the stack
  };
  const Case cases[] = {
      {"65535 x 65535 in a small file", [](DcmDataset& ds) {
         // 65535 by 65535 two-byte samples would be about 8 GiB, far beyond the file's real pixel
         // data.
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
         // A valid 2 by 2 image with its own four samples, left out only because its size differs
         // from the 16-column stack.
         ds.putAndInsertUint16(DCM_Rows, 2);
         ds.putAndInsertUint16(DCM_Columns, 2);
         const Uint16 samples[4] = {1, 2, 3, 4};
         ds.putAndInsertUint16Array(DCM_PixelData, samples, 4);
       }, "1 image left out: other size"},
      // Finite as text and as a double, but not as the single-precision
      // value the library stores, or beyond any scanner's range.
      {"Pixel Spacing 1e300", setString(DCM_PixelSpacing, "1e300\\1e300"), "1 image left out: invalid position or spacing"},
      {"Pixel Spacing 1e39", setString(DCM_PixelSpacing, "1e39\\1"), "1 image left out: invalid position or spacing"},
      {"Pixel Spacing 1e-300", setString(DCM_PixelSpacing, "1e-300\\1e-300"), "1 image left out: invalid position or spacing"},
      {"Pixel Spacing 1e-46", setString(DCM_PixelSpacing, "1\\1e-46"), "1 image left out: invalid position or spacing"},
      {"Pixel Spacing 0.0001 mm", setString(DCM_PixelSpacing, "0.0001\\0.0001"), "1 image left out: invalid position or spacing"},
      {"Pixel Spacing 20 m", setString(DCM_PixelSpacing, "20000\\20000"), "1 image left out: invalid position or spacing"},
      {"Image Position 1e308", setString(DCM_ImagePositionPatient, "0\\0\\1e308"), "1 image left out: invalid position or spacing"},
      {"Image Position 2 km away", setString(DCM_ImagePositionPatient, "2e6\\0\\4"), "1 image left out: invalid position or spacing"},
      {"orientation 1e300", setString(DCM_ImageOrientationPatient, "1e300\\0\\0\\0\\1\\0"), "1 image left out: invalid position or spacing"},
      {"orientation not unit length", setString(DCM_ImageOrientationPatient, "2\\0\\0\\0\\2\\0"), "1 image left out: invalid position or spacing"},
      {"orientation collinear", setString(DCM_ImageOrientationPatient, "1\\0\\0\\1\\0\\0"), "1 image left out: invalid position or spacing"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tools::SyntheticSeriesRecipe recipe;
    // Five images at z 0 to 4 in unshuffled file order, so files[4] is the z 4 slice.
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
    // With z 4 gone, four slices remain, 16 samples wide at 1 mm spacing.
    EXPECT_EQ(*series->imageAxialSizeZ(), 4);
    EXPECT_EQ(*series->imageAxialSizeX(), 16);
    EXPECT_EQ(*series->imageAxialPixelSpacingX(), 1.0f);
    EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingZ(), 1.0f);
    EXPECT_EQ(*series->downloadProgress(), 16);
    // Slice index 3 is the highest left, z 3; sample 5 is row 0, column 5, and must equal the
    // generator's image 3, so no slice moved or lost its content.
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
      {"undecodable compressed data", 3, tools::xfer::kJpegLossless, garbleFragments, "pixel data unlike its header"},
  };
  // Every file gets the damage, so no usable image remains in any case.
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
    // The failure is classed as bad data and its message names the reason.
    EXPECT_EQ(outcome.kind, platform::OutcomeKind::BadData);
    EXPECT_NE(outcome.message.find(k.message), std::string::npos) << outcome.message;
    EXPECT_LT(*series->downloadProgress(), k.images);
    // No slice files may be written for a failed import.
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
  // Ascending z order lets each file be picked by its position; staged files are named CT. plus
  // the SOP Instance UID.
  const auto sorted = series->imagesSortedByKey("zPosition", true);
  const auto fileOf = [&](int i) { return folderOf(*series) + "CT." + *sorted[std::size_t(i)]->sopInstanceUID(); };
  fs::resize_file(fileOf(3), fs::file_size(fileOf(3)) - 300);  // inside the pixel data
  fs::resize_file(fileOf(2), 200);                             // inside the header
  // A corpus input on which DCMTK's parser throws replaces the z 4 image.
  fs::copy_file(testsupport::sourceDir() + "/tests/data/fuzz/damaged-directory-record.dcm", fileOf(4),
                fs::copy_options::overwrite_existing);
  import::SeriesImporter importer(context_);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  // Only z 0 and z 1 remain, and all three damaged files are counted under one reason.
  EXPECT_EQ(*series->imageAxialSizeZ(), 2);
  EXPECT_EQ(series->importNote().value_or(""), "3 images left out: unreadable");
}

// The first fragment of the pixel data, changed; or split into pieces of
// `piece` bytes.
Damage changeFragment(std::function<void(std::vector<Uint8>&)> change, std::size_t piece = 0) {
  // Takes item 1, the first fragment after the offset table, copies its bytes, applies the change,
  // pads to even length, and writes them back; with piece set, item 1 keeps the first piece bytes
  // and each further piece becomes a new item appended to the sequence, e.g. 100 bytes with piece
  // 8 gives item 1 plus 12 items, the last of 4 bytes.
  return [change, piece](DcmDataset& ds) {
    DcmElement* element = nullptr;
    ASSERT_TRUE(ds.findAndGetElement(DCM_PixelData, element).good());
    DcmPixelSequence* sequence = nullptr;
    ASSERT_TRUE(static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(ds.getOriginalXfer(), nullptr, sequence).good());
    DcmPixelItem* item = nullptr;
    ASSERT_TRUE(sequence->getItem(item, 1).good());
    Uint8* data = nullptr;
    ASSERT_TRUE(item->getUint8Array(data).good());
    std::vector<Uint8> bytes(data, data + item->getLength());
    change(bytes);
    // DICOM item values must have even length, so an odd result gets one zero byte.
    if (bytes.size() % 2) bytes.push_back(0);
    if (piece == 0) {
      item->putUint8Array(bytes.data(), Uint32(bytes.size()));
      return;
    }
    item->putUint8Array(bytes.data(), Uint32(piece));
    for (std::size_t at = piece; at < bytes.size(); at += piece) {
      // The sequence takes ownership of the item once inserted.
      auto* next = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
      next->putUint8Array(bytes.data() + at, Uint32(std::min(piece, bytes.size() - at)));
      sequence->insert(next);
    }
  };
}

// Writes value as four little-endian bytes, e.g. 8 at offset 4 gives 08 00 00 00 at bytes 4 to 7.
void putWord(std::vector<Uint8>& bytes, std::size_t at, Uint32 value) {
  for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = Uint8(value >> (8 * i));
}

// The frame header (SOF) of a JPEG stream stating rows x columns.
void jpegStates(std::vector<Uint8>& bytes, Uint16 rows, Uint16 columns) {
  // Scans from offset 2, past the start-of-image marker, for FF followed by a start-of-frame code
  // C0 to CF, skipping C4, C8 and CC which are other markers, or F7 for JPEG-LS; the bound keeps
  // at + 8 inside the buffer.
  for (std::size_t at = 2; at + 9 < bytes.size(); ++at) {
    const Uint8 m = bytes[at + 1];
    if (bytes[at] == 0xFF && ((m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xF7)) {
      // Within the frame header, after marker, two length bytes and one precision byte, come
      // height then width, both big-endian.
      bytes[at + 5] = Uint8(rows >> 8), bytes[at + 6] = Uint8(rows);
      bytes[at + 7] = Uint8(columns >> 8), bytes[at + 8] = Uint8(columns);
      return;
    }
  }
  // Reached only if the stream has no frame header; FAIL returns from this helper.
  FAIL() << "no frame header";
}

// Pixel data other than the header says: never imported as a zero-filled,
// cut or reshaped picture, in any transfer syntax. The image is left out
// with its reason and the others make the stack.
TEST_F(DamagedSeriesTest, FramesUnlikeTheirHeaderAreLeftOutInEveryTransferSyntax) {
  using tools::xfer::kRLE;
  struct Case {
    const char* name;
    std::string transferSyntax;
    Damage change;
  };
  // The pixel data stays 16 by 16; only the stated row count shrinks.
  const auto rowsOnly = [](Uint16 rows) { return setNumber(DCM_Rows, rows); };
  // 16 * 16 + 8 = 264 samples against the 256 the header states.
  const auto longer = [](DcmDataset& ds) {
    std::vector<Uint16> samples(16 * 16 + 8, 7);
    ds.putAndInsertUint16Array(DCM_PixelData, samples.data(), samples.size());
  };
  // The RLE header is 64 bytes: a segment count then segment offsets, so offset 8 points into the
  // header itself and a count of 1 gives too few segments for 16-bit samples; b[1] = 0 breaks the
  // FF D8 start-of-image marker.
  const Case cases[] = {
      {"explicit: Rows smaller than the data", tools::xfer::kExplicitLittle, rowsOnly(8)},
      {"explicit: one row less", tools::xfer::kExplicitLittle, rowsOnly(15)},
      {"explicit: data longer than stated", tools::xfer::kExplicitLittle, longer},
      {"implicit: Rows smaller than the data", tools::xfer::kImplicitLittle, rowsOnly(8)},
      {"big endian: Rows smaller than the data", tools::xfer::kExplicitBig, rowsOnly(8)},
      {"RLE: fragment cut in half", kRLE, changeFragment([](auto& b) { b.resize(b.size() / 2); })},
      {"RLE: segment offset into its own header", kRLE, changeFragment([](auto& b) { putWord(b, 4, 8); })},
      {"RLE: segment offset past the end", kRLE, changeFragment([](auto& b) { putWord(b, 8, 0xFFFFFF00u); })},
      {"RLE: empty fragment", kRLE, changeFragment([](auto& b) { b.clear(); })},
      {"RLE: header only", kRLE, changeFragment([](auto& b) { b.resize(64); })},
      {"RLE: one segment for 16-bit samples", kRLE, changeFragment([](auto& b) { putWord(b, 0, 1); })},
      {"RLE: frame in many fragments", kRLE, changeFragment([](auto&) {}, 8)},
      {"JPEG lossless: 8 x 8 frame in 16 x 16", tools::xfer::kJpegLossless, changeFragment([](auto& b) { jpegStates(b, 8, 8); })},
      {"JPEG lossless SV1: 16 x 8 frame", tools::xfer::kJpegLosslessSV1, changeFragment([](auto& b) { jpegStates(b, 16, 8); })},
      {"JPEG-LS: 8 x 16 frame", tools::xfer::kJpegLSLossless, changeFragment([](auto& b) { jpegStates(b, 8, 16); })},
      {"JPEG: no start of image", tools::xfer::kJpegLossless, changeFragment([](auto& b) { b[1] = 0; })},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tools::SyntheticSeriesRecipe recipe;
    recipe.images = 5;
    recipe.zPositions = {0, 1, 2, 3, 4};
    recipe.shuffleFileOrder = false;
    // Each case runs in the transfer syntax whose encoding it damages.
    recipe.transferSyntax = k.transferSyntax;
    const auto files = generate(recipe);
    damage(files[4], k.change);  // the top slice
    const auto series = stageGenerated();
    ASSERT_TRUE(series);
    import::SeriesImporter importer(context_);
    const auto outcome = importer.moveSeriesToClient(series);
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    // Every case must end with the same reason, whatever the syntax.
    EXPECT_EQ(series->importNote().value_or(""), "1 image left out: pixel data unlike its header");
    EXPECT_EQ(*series->imageAxialSizeZ(), 4);
    for (int slice = 0; slice < 4; ++slice) {
      const auto samples = importtest::sliceSamples(model::layout::sliceFilePath(folderOf(*series), "a_", slice));
      ASSERT_TRUE(samples);
      // Sample 37 is row 2, column 5 of a 16-wide slice (2 * 16 + 5), and must equal the
      // generator's value for that slice.
      EXPECT_EQ((*samples)[37], tools::defaultPixel(recipe, slice, 2, 5)) << slice;
    }
  }
}

}  // namespace
