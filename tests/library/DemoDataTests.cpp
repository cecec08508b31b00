// The first start's demonstration series, from the generated resources,
// through the transfer queue and the import, as the application runs them.
#include <gtest/gtest.h>

#include <QDateTime>
#include <thread>

#include "import/DemoData.h"
#include "pacs/PacsCommands.h"
#include "platform/Log.h"
#include "platform/Resources.h"
#include "tests/library/LibraryFixture.h"

namespace librarytest {
namespace {

using namespace std::chrono_literals;

class DemoDataTest : public LibraryTest {};

TEST_F(DemoDataTest, FirstStartImportsHeadAndSpine) {
  // The first head resource and the last spine resource are checked before anything runs, so a
  // build without the generated demonstration files fails here with a message instead of somewhere
  // in the import.
  ASSERT_TRUE(platform::pathForResource("000", "dcm")) << "demonstration resources not generated";
  ASSERT_TRUE(platform::pathForResource("spine079", "dcm"));
  // No PACS is needed: every file is in place before the queue takes a series.
  queue_->setRetrieval(nullptr);
  // The timer ticks on the main loop that pumpUntil runs, while the builder thread appends series
  // the way the application does, so appends and ticks overlap.
  queue_->startSeriesTimer();
  std::thread builder([this] {
    import::DemoData demo([this](std::shared_ptr<model::Series> s) { queue_->appendSeries(std::move(s)); });
    demo.addDemoData();
  });
  // The wait ends only when both records are in the store and the queue has nothing running or
  // waiting; 600 s leaves room for the 237 images of the two series.
  ASSERT_TRUE(pumpUntil([&] { return context_->fetchSeries().size() == 2 && queue_->isIdle(); }, 600s));
  // The builder is joined only after the pump, because its appends are taken up by ticks that only
  // the pumped main loop fires.
  builder.join();

  const auto all = context_->fetchSeries();  // newest first, as the list shows them
  ASSERT_EQ(all.size(), 2u);
  struct Expected {
    const char* name;
    const char* uid;
    int images;
    int middle;
    const char* birth;
    const char* base;
  };
  // The middle is the image count halved with integer division (80 → 40, 157 → 78). The base
  // prefixes the resource names: "spine040" for the spine and plain "078" for the head.
  const Expected expected[] = {
      {"Spine Data", import::DemoData::kSpineSeriesInstanceUID, 80, 40, "19530224", "spine"},
      {"Head Data", import::DemoData::kHeadSeriesInstanceUID, 157, 78, "19790913", ""},
  };
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(expected[k].name);
    const auto& s = all[k];
    EXPECT_EQ(s->patientName(), expected[k].name);
    EXPECT_EQ(s->seriesInstanceUID(), expected[k].uid);
    EXPECT_EQ(s->seriesDescription(), "CT");
    EXPECT_EQ(s->seriesModality(), "CT");
    EXPECT_EQ(s->isDemoSeries(), true);
    EXPECT_EQ(s->imageCount(), expected[k].images);
    EXPECT_EQ(s->imageAxialSizeZ(), expected[k].images);
    // A finished import counts four per image: 80 → 320 and 157 → 628.
    EXPECT_EQ(s->downloadProgress(), 4 * expected[k].images);
    EXPECT_FALSE(queue_->failureReason(s));
    const auto birth = s->patientBirthDate();
    ASSERT_TRUE(birth);
    // The birth date goes through milliseconds and QDateTime's local date, so the expected
    // yyyyMMdd string is compared on the calendar day.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(birth->time_since_epoch()).count();
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(ms).date().toString("yyyyMMdd").toStdString(), expected[k].birth);

    // The preview is the middle image's, and its bitmap stays in the folder.
    const std::string folder = folderOf(s);
    // The kept bitmap is named after the middle index, e.g. "CT.40.bmp" for the spine.
    const std::string bmp = folder + "CT." + std::to_string(expected[k].middle) + ".bmp";
    EXPECT_TRUE(platform::fileExists(bmp));
    ASSERT_TRUE(s->previewImage());
    EXPECT_EQ(s->previewImage()->width(), 128);
    // The resource is copied into the scratch folder first, so the reference thumbnail is built
    // from a copy and the resource itself is never touched.
    const std::string copy = dir_->path() + "/middle" + std::to_string(k);
    const auto resource =
        platform::pathForResource(platform::format("%s%03d", expected[k].base, expected[k].middle), "dcm");
    ASSERT_TRUE(resource);
    std::filesystem::copy_file(*resource, copy);
    const auto reference = pacs::PacsCommands::generateThumbnailFrom(copy, 128);
    ASSERT_TRUE(reference);
    // The reference comes through the same thumbnail call at the same 128-pixel width, so the two
    // images must be equal pixel for pixel.
    EXPECT_TRUE(*s->previewImage() == *reference) << "preview of image " << expected[k].middle;

    // Only the stacks and the preview bitmap are left, and all of it counts.
    const int x = s->imageAxialSizeX().value_or(0), y = s->imageAxialSizeY().value_or(0);
    // One axial file per image, one per X position and one per Y position, plus the bitmap;
    // nothing else is left in the folder.
    EXPECT_EQ(platform::listRecursive(folder).size(), std::size_t(expected[k].images + x + y + 1));
    // "CT.0" is the DICOM copy of image 0 (demo images use their index as SOP Instance UID);
    // finding it here would mean the DICOM copies were not removed.
    EXPECT_FALSE(platform::fileExists(folder + "CT.0"));
    // The recorded size equals the size of the whole folder, bitmap included.
    EXPECT_EQ(s->fileSize(), std::int64_t(platform::folderSize(folder)));
  }
}

// A UID of "../escape" would put the series folder outside the series directory: no record is
// made, the sink is never called and no folder appears.
TEST_F(DemoDataTest, InvalidUIDMakesNothing) {
  std::vector<std::shared_ptr<model::Series>> sunk;
  import::DemoData demo([&](std::shared_ptr<model::Series> s) { sunk.push_back(std::move(s)); });
  EXPECT_EQ(demo.createDemoDataSet(3, "", "../escape", "CT", "X", "19790913"), nullptr);
  EXPECT_TRUE(sunk.empty());
  EXPECT_FALSE(platform::fileExists(platform::documentsDirectory() + "/escape"));
}

// With no resource found the record is still built and handed to the sink: three images, SOP UIDs
// "0" to "2", progress 3 (one per image), and an empty folder.
TEST_F(DemoDataTest, MissingResourcesCopyNothingButCountOn) {
  std::vector<std::shared_ptr<model::Series>> sunk;
  import::DemoData demo([&](std::shared_ptr<model::Series> s) { sunk.push_back(std::move(s)); });
  const auto s = demo.createDemoDataSet(3, "nosuchresource", "1.2.3.4", "CT", "Missing", "19790913");
  ASSERT_TRUE(s);
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(s->downloadProgress(), 3);
  EXPECT_EQ(s->imageCount(), 3);
  EXPECT_EQ(s->images()[2]->sopInstanceUID(), "2");
  EXPECT_TRUE(platform::listRecursive(model::layout::seriesFolderPath("1.2.3.4")).empty());
  EXPECT_EQ(s->managedObjectContext(), nullptr) << "outside the store until the queue inserts it";
}

}  // namespace
}  // namespace librarytest
