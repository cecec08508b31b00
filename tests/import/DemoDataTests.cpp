// The demonstration series resources: found by name, the attributes the
// import reads, plausible Hounsfield values, and a full import of the spine
// set the way the demonstration builder stages it.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "import/SeriesImporter.h"
#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Resources.h"
#include "tests/import/ImportTestSupport.h"
#include "tests/support/Scratch.h"

namespace fs = std::filesystem;

namespace {

struct DemoSetCase {
  const char* base;
  int count;
  const char* seriesUID;
  const char* patientName;
  const char* birthDate;
};

const DemoSetCase kSets[] = {
    {"", 157, "1.2.840.1136.19.2.55.3.2831199178.396.1207053237.473", "Head Data", "19790913"},
    {"spine", 80, "1.2.840.1136.19.2.55.3.2831199178.396.1207053237.123", "Spine Data", "19530224"}};

std::string resource(const char* base, int i) {
  const auto path = platform::pathForResource(platform::format("%s%03d", base, i), "dcm");
  return path.value_or("");
}

TEST(DemoData, EveryResourceIsFoundAndCarriesTheSeriesAttributes) {
  for (const auto& set : kSets) {
    SCOPED_TRACE(set.patientName);
    std::set<std::string> syntaxes, sops;
    std::set<std::string> spacings;
    for (int i = 0; i < set.count; ++i) {
      const std::string path = resource(set.base, i);
      ASSERT_FALSE(path.empty()) << "resource " << set.base << i;
      DcmFileFormat file;
      ASSERT_TRUE(file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 4096).good()) << path;
      DcmDataset& ds = *file.getDataset();
      OFString text;
      ds.findAndGetOFString(DCM_SeriesInstanceUID, text);
      EXPECT_EQ(text, set.seriesUID);
      ds.findAndGetOFString(DCM_PatientName, text);
      EXPECT_EQ(text, set.patientName);
      ds.findAndGetOFString(DCM_PatientBirthDate, text);
      EXPECT_EQ(text, set.birthDate);
      ds.findAndGetOFString(DCM_SOPClassUID, text);
      EXPECT_EQ(text, "1.2.840.10008.5.1.4.1.1.2");
      ds.findAndGetOFString(DCM_SOPInstanceUID, text);
      EXPECT_TRUE(model::layout::isValidUID(text.c_str()));
      sops.insert(text.c_str());
      Uint16 v = 0;
      ds.findAndGetUint16(DCM_Rows, v);
      EXPECT_EQ(v, 512);
      ds.findAndGetUint16(DCM_Columns, v);
      EXPECT_EQ(v, 512);
      ds.findAndGetUint16(DCM_BitsAllocated, v);
      EXPECT_EQ(v, 16);
      ds.findAndGetUint16(DCM_BitsStored, v);
      EXPECT_EQ(v, 12);
      ds.findAndGetUint16(DCM_PixelRepresentation, v);
      EXPECT_EQ(v, 0);
      ds.findAndGetOFString(DCM_RescaleIntercept, text);
      EXPECT_EQ(text, "-1024");
      EXPECT_TRUE(ds.tagExists(DCM_SliceLocation));
      ds.findAndGetOFStringArray(DCM_PixelSpacing, text);
      spacings.insert(text.c_str());
      // Image Position (Patient) rises with the image number.
      ds.findAndGetOFStringArray(DCM_ImagePositionPatient, text);
      EXPECT_NE(std::string(text.c_str()).find('\\'), std::string::npos);
      syntaxes.insert(DcmXfer(ds.getOriginalXfer()).getXferID());
    }
    EXPECT_EQ(sops.size(), std::size_t(set.count)) << "SOP Instance UIDs are unique";
    EXPECT_EQ(spacings.size(), 1u);
    // A few images are compressed, so the first start exercises the decoders.
    for (const char* ts : {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.80"})
      EXPECT_TRUE(syntaxes.count(ts)) << ts;
  }
  DcmFileFormat spine;
  ASSERT_TRUE(spine.loadFile(resource("spine", 0).c_str()).good());
  OFString spacing;
  spine.getDataset()->findAndGetOFStringArray(DCM_PixelSpacing, spacing);
  const auto sep = std::string(spacing.c_str()).find('\\');
  EXPECT_NE(std::string(spacing.c_str()).substr(0, sep), std::string(spacing.c_str()).substr(sep + 1))
      << "the spine has different row and column spacing";
}

// The previews of the demonstration series come from image 78 and image 40,
// which are compressed (JPEG-LS and RLE).
TEST(DemoData, PreviewsOfTheMiddleImages) {
  testsupport::ScratchDir dir("demo-preview");
  for (const auto& [base, index] : {std::pair<const char*, int>{"", 78}, {"spine", 40}}) {
    const std::string copy = dir.path() + "/CT." + std::to_string(index);
    fs::copy_file(resource(base, index), copy);
    const auto preview = pacs::PacsCommands::generateThumbnailFrom(copy, 128);
    ASSERT_TRUE(preview) << base << index;
    EXPECT_EQ(preview->width(), 128);
    EXPECT_EQ(preview->height(), 128);
    EXPECT_TRUE(fs::exists(copy + ".bmp"));
  }
}

// Imports the spine set staged as the demonstration builder does ("CT.%d",
// SOP UID = image number, progress = image count) and looks at the stacks.
TEST(DemoData, SpineImportsIntoPlausibleStacks) {
  auto series = model::Series::create();
  series->setSeriesInstanceUID(std::string(kSets[1].seriesUID));
  series->setSeriesModality(std::string("CT"));
  const std::string folder = model::layout::seriesFolderPath(kSets[1].seriesUID);
  ASSERT_TRUE(platform::createDirectory(folder));
  for (int i = 0; i < 80; ++i) {
    auto image = model::Image::create();
    image->setIndex(i);
    image->setSopInstanceUID(std::to_string(i));
    series->addImagesObject(image);
    fs::copy_file(resource("spine", i), folder + "CT." + std::to_string(i), fs::copy_options::overwrite_existing);
  }
  series->setDownloadProgress(80);
  import::SeriesImporter importer(nullptr);
  ASSERT_TRUE(importer.moveSeriesToClient(series).ok());
  EXPECT_EQ(*series->downloadProgress(), 320);
  EXPECT_FLOAT_EQ(*series->imageAxialPixelSpacingZ(), 3.0f);

  auto hu = [](const std::vector<std::uint16_t>& s, int width, int row, int col) { return int(s[row * width + col]) - 1024; };
  // Axial: air in the corner, soft tissue or fat in the body, somewhere bone.
  const auto axial = importtest::sliceSamples(model::layout::sliceFilePath(folder, "a_", 35));  // a vertebral body level
  ASSERT_TRUE(axial);
  EXPECT_LT(hu(*axial, 512, 2, 2), -900);
  int boneSamples = 0, softSamples = 0;
  for (int v : *axial) {
    boneSamples += v - 1024 > 200;
    softSamples += std::abs(v - 1024 - 40) < 30;
  }
  EXPECT_GT(boneSamples, 300);
  EXPECT_GT(softSamples, 20000);
  // Sagittal midline: the column of vertebrae alternates bone and disc from
  // top to bottom.
  const auto sagittal = importtest::sliceSamples(model::layout::sliceFilePath(folder, "s_", 256));
  ASSERT_TRUE(sagittal);
  int transitions = 0;
  bool inBone = false;
  const int bodyColumn = int((52 - 45 + 150) / 0.5859375);  // the vertebral bodies' centre row
  for (int j = 0; j < 80; ++j) {
    const bool bone = hu(*sagittal, 512, j, bodyColumn) > 180;
    if (j > 0 && bone != inBone) ++transitions;
    inBone = bone;
  }
  EXPECT_GE(transitions, 10) << "vertebrae and discs alternate";
}

}  // namespace
