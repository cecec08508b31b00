/*
 * Exercises the persistent store end to end. Each TEST_F gets a fresh store file from StoreFixture
 * and writes through a context. It then checks what reached disk, either through a second context
 * from open() or by reading the SQLite file directly with countRows and columnsOf. Several tests
 * scope the writing context in a block before reopening. Migration tests open files written by
 * earlier model versions, made in the test through ManagedObjectModel::version or copied from
 * tests/data, and check that the current model upgrades the metadata and keeps the values. Plain
 * TESTs cover the PNG preview transformer, the stack list text and person-name display.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>

#include "model/ImageToDataTransformer.h"
#include "model/PersonName.h"
#include "model/StackList.h"
#include "model/StorageLayout.h"
#include "tests/model/StoreFixture.h"

using namespace model;
using testsupport::StoreFixture;

namespace {

// Converts through a double duration so fractional seconds survive down to Date's tick; at(1.2e9 +
// 3600.5) keeps its half second, and anything finer than a tick is truncated by duration_cast.
Date at(double seconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

// An 8x4 image in which no two pixels share a color: red grows by 30 per column (up to 210 at x=7)
// and green by 60 per row (up to 180 at y=3), so any shifted or lossy round trip shows.
platform::Image samplePreview() {
  QImage img(8, 4, QImage::Format_RGB32);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) img.setPixelColor(x, y, QColor(x * 30, y * 60, 7));
  return platform::Image(img);
}

// A value for every attribute, distinct per slot, of the attribute's type.
Value sampleValue(const AttributeDescription& a, int slot) {
  // The slot keeps values apart between attributes and, in the reopen test, between images. Slot 2
  // gives 102 for Integer32, 2^40+2 for Integer64 (beyond 32 bits) and 2.25 for Float. Booleans
  // are always true, and strings carry both quote kinds.
  switch (a.type) {
    case AttributeType::Integer32: return std::int64_t{100 + slot};
    case AttributeType::Integer64: return std::int64_t{(1ll << 40) + slot};
    case AttributeType::Float: return 0.25 + slot;
    case AttributeType::Boolean: return true;
    case AttributeType::String: return "text-" + std::to_string(slot) + " \"quoted\" 'x'";
    case AttributeType::Date: return at(1.2e9 + slot * 3600.5);
    case AttributeType::Transformable: return samplePreview();
  }
  // Reached only for a type none of the cases names, giving an empty Value.
  return {};
}

// Uses its own read-only connection, so it sees only what a context has committed. It returns -1
// when the table can't be queried, for example a missing table, so a count check fails instead of
// passing on 0.
int countRows(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  int n = -1;
  if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Runs raw SQL on its own read-write connection, outside any context. The tests use it to add and
// drop a trigger behind the context's back.
void execSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Images are compared after converting back to RGB32, since decoding may yield another pixel
// format. Dates are compared within a millisecond, in case storage rounds them. Everything else is
// compared by plain equality, and name labels any failure.
void expectSameValue(const Value& expected, const Value& actual, const std::string& name) {
  if (auto* img = std::get_if<platform::Image>(&expected)) {
    auto* back = std::get_if<platform::Image>(&actual);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->qimage().convertToFormat(QImage::Format_RGB32), img->qimage()) << name;
  } else if (auto* d = std::get_if<Date>(&expected)) {
    auto* back = std::get_if<Date>(&actual);
    ASSERT_TRUE(back) << name;
    EXPECT_NEAR(std::chrono::duration<double>(*back - *d).count(), 0.0, 1e-3) << name;
  } else {
    EXPECT_EQ(expected, actual) << name;
  }
}

}  // namespace

// Sets every attribute of a series, of its three images and of its viewer state to a sampleValue,
// saves, and compares everything read back through a new context.
TEST_F(StoreFixture, EveryAttributeAndRelationshipSurvivesAReopen) {
  {
    auto ctx = open();
    auto series = makeSeries("1.2.3", 3, at(1000));
    const auto& se = series->entity();
    // These overwrite what makeSeries set, so even the UID and the image count take sample values
    // here.
    for (size_t i = 0; i < se.attributes.size(); ++i) series->setValueForKey(se.attributes[i].name, sampleValue(se.attributes[i], int(i)));
    for (const auto& img : series->images()) {
      const auto& ie = img->entity();
      // n is read before the loop, because the loop overwrites index itself. Image n*... uses
      // slots 10n, 10n+1 and so on; image index 2 takes slots 20, 21, ..., so no two images share
      // a value.
      const int n = 10 * *img->index();
      for (size_t i = 0; i < ie.attributes.size(); ++i) {
        img->setValueForKey(ie.attributes[i].name, sampleValue(ie.attributes[i], int(i) + n));
      }
    }
    ctx->insertObject(series);
    auto state = ViewerState::create(ctx.get());
    const auto& ve = state->entity();
    for (size_t i = 0; i < ve.attributes.size(); ++i) state->setValueForKey(ve.attributes[i].name, sampleValue(ve.attributes[i], int(i)));
    series->setViewerState(state);
    // hasChanges is true before the save and turns false only after the save succeeds.
    ASSERT_TRUE(ctx->hasChanges());
    const auto saved = ctx->save();
    ASSERT_TRUE(saved) << saved.error.userInfo;
    EXPECT_FALSE(ctx->hasChanges());
  }
  // The first context is gone with its block, so these values come from the file.
  auto ctx = open();
  const auto all = ctx->fetchSeries();
  ASSERT_EQ(all.size(), 1u);
  const auto& series = all.front();
  const auto& se = series->entity();
  for (size_t i = 0; i < se.attributes.size(); ++i) {
    expectSameValue(sampleValue(se.attributes[i], int(i)), series->valueForKey(se.attributes[i].name), se.attributes[i].name);
  }
  ASSERT_EQ(series->imageCount(), 3);
  for (const auto& img : series->images()) {
    // EXPECT_EQ on shared pointers compares identity, so each image must point back at the very
    // series object that was fetched.
    EXPECT_EQ(img->series(), series);
    // n is recovered from the stored value rather than from iteration order; the index attribute
    // now holds 100 + 1 + n, so 121 gives n = 20.
    const int n = static_cast<int>(std::get<std::int64_t>(img->valueForKey("index")) - 101);  // slot 1 of image n
    const auto& ie = img->entity();
    for (size_t i = 0; i < ie.attributes.size(); ++i) {
      expectSameValue(sampleValue(ie.attributes[i], int(i) + n), img->valueForKey(ie.attributes[i].name), ie.attributes[i].name);
    }
  }
  ASSERT_TRUE(series->viewerState());
  EXPECT_EQ(series->viewerState()->series(), series);
  const auto& ve = series->viewerState()->entity();
  for (size_t i = 0; i < ve.attributes.size(); ++i) {
    expectSameValue(sampleValue(ve.attributes[i], int(i)), series->viewerState()->valueForKey(ve.attributes[i].name), ve.attributes[i].name);
  }
}

// A series saved with nothing set reads back with empty optionals, not zeros or empty strings. A
// viewer state from ViewerState::create gets model defaults for some attributes and none for
// others.
TEST_F(StoreFixture, AbsentValuesStayAbsentAndNewViewerStatesGetTheModelDefaults) {
  {
    auto ctx = open();
    auto s = Series::create();
    ctx->insertObject(s);
    s->setViewerState(ViewerState::create(ctx.get()));
    ASSERT_TRUE(ctx->save());
  }
  auto ctx = open();
  auto s = ctx->fetchSeries().at(0);
  EXPECT_FALSE(s->seriesInstanceUID());
  EXPECT_FALSE(s->patientBirthDate());
  EXPECT_FALSE(s->previewImage());
  EXPECT_FALSE(s->imageAxialPixelSpacingX());
  const auto vs = s->viewerState();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->viewDirection(), 0);
  EXPECT_EQ(vs->windowCenter(), 1064.0f);  // 40 HU with intercept -1024
  EXPECT_EQ(vs->windowWidth(), 400.0f);
  EXPECT_FALSE(vs->scale());
  EXPECT_FALSE(vs->panPositionAxialX());
}

// Deleting a series takes its image and viewer-state rows out in the same save and leaves the
// other series untouched.
TEST_F(StoreFixture, DeletingASeriesTakesItsImagesAndViewerStateAlong) {
  auto ctx = open();
  auto keep = makeSeries("1.1", 2, at(1));
  auto gone = makeSeries("1.2", 4, at(2));
  ctx->insertObject(keep);
  ctx->insertObject(gone);
  gone->setViewerState(ViewerState::create(ctx.get()));
  ASSERT_TRUE(ctx->save());
  // 6 rows = 2 images of keep plus 4 of gone, counted straight from the file.
  ASSERT_EQ(countRows(path(), "Image"), 6);
  ASSERT_EQ(countRows(path(), "ViewerState"), 1);

  ctx->deleteObject(gone);
  EXPECT_TRUE(ctx->hasChanges());
  ASSERT_TRUE(ctx->save());
  EXPECT_EQ(countRows(path(), "Series"), 1);
  EXPECT_EQ(countRows(path(), "Image"), 2);
  EXPECT_EQ(countRows(path(), "ViewerState"), 0);
  // The comparison is by pointer, so the fetch must hand back the same keep object the context
  // already holds.
  EXPECT_EQ(ctx->fetchSeries(), std::vector<std::shared_ptr<Series>>{keep});

  // A series inserted and deleted before any save leaves nothing behind.
  auto fleeting = makeSeries("1.3", 2, at(3));
  ctx->insertObject(fleeting);
  ctx->deleteObject(fleeting);
  // An insert followed by a delete cancels out, so the context has nothing to save and the save
  // writes no rows.
  EXPECT_FALSE(ctx->hasChanges());
  ASSERT_TRUE(ctx->save());
  EXPECT_EQ(countRows(path(), "Image"), 2);
}

// Insertion doesn't deduplicate by series UID: two series with UID 1.9 become two rows.
TEST_F(StoreFixture, SameSeriesAddedTwiceGivesTwoRecords) {
  auto ctx = open();
  ctx->insertObject(makeSeries("1.9", 1, at(1)));
  ctx->insertObject(makeSeries("1.9", 1, at(2)));
  ASSERT_TRUE(ctx->save());
  EXPECT_EQ(countRows(path(), "Series"), 2);
}

TEST_F(StoreFixture, AFailedSaveLeavesTheFileAsItWasAndKeepsTheChangesForARetry) {
  auto ctx = open();
  auto first = makeSeries("2.1", 2, at(1));
  ctx->insertObject(first);
  ASSERT_TRUE(ctx->save());

  // The engine refuses one image half-way through the transaction.
  execSql(path(), "CREATE TRIGGER refuse BEFORE INSERT ON Image WHEN NEW.sopInstanceUID = '2.2.3' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Its third image gets SOP UID 2.2.3 (index 2 plus one), the one the trigger refuses. The save
  // therefore fails after the series row and the first two images of 2.2 went into the same
  // transaction.
  auto second = makeSeries("2.2", 3, at(2));
  ctx->insertObject(second);
  // A change to an already saved series rides in the same failing save, so rollback of updates is
  // checked as well.
  first->setPatientName("Changed^Name");
  const auto refused = ctx->save();
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.error.userInfo.find("refused"), std::string::npos) << refused.error.userInfo;
  // The counts are still those of the first save, so the partial insert of 2.2 was rolled back as
  // a whole.
  EXPECT_EQ(countRows(path(), "Series"), 1);
  EXPECT_EQ(countRows(path(), "Image"), 2);
  // The failed changes stay pending, so the same context can try again.
  EXPECT_TRUE(ctx->hasChanges());
  {
    // A separate context on the file still reads the old name, so the rename never reached disk.
    auto other = open();
    ASSERT_EQ(other->fetchSeries().size(), 1u);
    EXPECT_EQ(other->fetchSeries()[0]->patientName(), "Doe^2.1");
  }

  // With the trigger gone, the same context's retry writes both the new series and the rename.
  execSql(path(), "DROP TRIGGER refuse");
  const auto saved = ctx->save();
  ASSERT_TRUE(saved) << saved.error.userInfo;
  auto reopened = open();
  // Sorting by timeStamp here puts 2.1 (stamp 1 s) before 2.2 (stamp 2 s).
  const auto all = reopened->fetchSeries("timeStamp", true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->patientName(), "Changed^Name");
  EXPECT_EQ(all[1]->imageCount(), 3);
}

// Writes a store with model v1.0.3 and confirms that its metadata says so and that the current
// model rejects the stored hash. It then opens the store with the current model, which must
// migrate it in place.
TEST_F(StoreFixture, AStoreOfTheEarlierModelIsMigratedAndKeepsItsSeries) {
  const auto* earlier = ManagedObjectModel::version("v1.0.3");
  ASSERT_TRUE(earlier);
  {
    auto ctx = open(*earlier);
    auto s = makeSeries("3.1", 5, at(10));
    ctx->insertObject(s);
    auto vs = ViewerState::create(ctx.get());
    vs->setSliceIndexAxial(2);
    s->setViewerState(vs);
    ASSERT_TRUE(ctx->save());
  }
  const auto metadata = PersistentStore::metadataForStoreAt(path());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->versionIdentifier, "v1.0.3");
  EXPECT_FALSE(ManagedObjectModel::current().isCompatibleWithStoreMetadata(metadata->versionHash));

  auto ctx = open();
  // The hash stored in the file now matches the current model, so opening rewrote the metadata.
  EXPECT_TRUE(ManagedObjectModel::current().isCompatibleWithStoreMetadata(PersistentStore::metadataForStoreAt(path())->versionHash));
  const auto all = ctx->fetchSeries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->seriesInstanceUID(), "3.1");
  EXPECT_EQ(all[0]->imageCount(), 5);
  const auto vs = all[0]->viewerState();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->sliceIndexAxial(), 2);
  // Attributes new in this version take the model's defaults.
  EXPECT_EQ(vs->windowCenter(), 1064.0f);
  EXPECT_EQ(vs->windowWidth(), 400.0f);
  // A save on the migrated store must succeed, and a third context must read the value back.
  all[0]->setPatientID("PID-7");
  ASSERT_TRUE(ctx->save());
  EXPECT_EQ(open()->fetchSeries()[0]->patientID(), "PID-7");
}

// Opening a v1.0.5 store with the current model keeps the values v1.0.5 set and adds measurements,
// which start empty.
TEST_F(StoreFixture, AStoreOfTheLastReleaseGainsMeasurementsAndKeepsItsViewState) {
  {
    auto ctx = open(*ManagedObjectModel::version("v1.0.5"));
    auto s = makeSeries("5.1", 3, at(20));
    s->setRescaleIntercept(-1024.0);
    ctx->insertObject(s);
    auto vs = ViewerState::create(ctx.get());
    vs->setSliceIndexAxial(1);
    vs->setWindowCenter(40);
    s->setViewerState(vs);
    ASSERT_TRUE(ctx->save());
  }
  ASSERT_EQ(PersistentStore::metadataForStoreAt(path())->versionIdentifier, "v1.0.5");
  auto ctx = open();
  // Opening with the current model migrated the file, and its identifier moved to v1.0.6.
  EXPECT_EQ(PersistentStore::metadataForStoreAt(path())->versionIdentifier, "v1.0.6");
  const auto all = ctx->fetchSeries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->rescaleIntercept(), -1024.0);
  const auto vs = all[0]->viewerState();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->sliceIndexAxial(), 1);
  EXPECT_EQ(vs->windowCenter(), 40.0f);
  EXPECT_FALSE(vs->measurements());  // none measured yet
  vs->setMeasurements(std::string("length 0 1 0 0 3 4\n"));
  ASSERT_TRUE(ctx->save());
  // The text goes in as is and a fresh context reads it back unchanged.
  EXPECT_EQ(open()->fetchSeries()[0]->viewerState()->measurements(), "length 0 1 0 0 3 4\n");
}

TEST_F(StoreFixture, ImagesSortByZPosition) {
  auto s = makeSeries("4.1", 4, at(0));  // z = 4, 3, 2, 1 for index 0..3
  const auto sorted = s->imagesSortedByKey("zPosition", true);
  ASSERT_EQ(sorted.size(), 4u);
  // With z = 4, 3, 2, 1 an ascending sort gives indexes 3, 2, 1, 0, which is 3 - i.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sorted[static_cast<size_t>(i)]->index(), 3 - i);
}

TEST(ImageToDataTransformer, PreviewRoundTripsThroughPng) {
  const auto preview = samplePreview();
  const auto bytes = ImageToDataTransformer::transformedValue(preview);
  ASSERT_GT(bytes.size(), 8u);
  // A PNG signature has P, N and G at bytes 1 to 3; byte 0 is not ASCII.
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
  const auto back = ImageToDataTransformer::reverseTransformedValue(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->qimage().convertToFormat(QImage::Format_RGB32), preview.qimage());
  // Two bytes that form no image decode to an empty result.
  EXPECT_FALSE(ImageToDataTransformer::reverseTransformedValue({'x', 'y'}));
}

// A library written by the previous release (an imported 12-image CT and the
// viewer state its first render made), kept as it was on disk.
TEST_F(StoreFixture, AStoreFileOfThePreviousReleaseOpensMigratesAndKeepsEveryValue) {
  // The kept file is copied into the scratch folder, so migrating it leaves the original
  // untouched.
  const std::string kept = std::string(TAVRIN_SOURCE_DIR) + "/tests/data/store-v1.0.4/Viewer.sqlite";
  // copy_file throws if the target already exists, which the fresh scratch folder rules out.
  std::filesystem::copy_file(kept, path());
  ASSERT_EQ(PersistentStore::metadataForStoreAt(path())->versionIdentifier, "v1.0.4");

  auto ctx = open();
  ASSERT_TRUE(ctx);
  // Opening migrates straight to the current model version, whatever that is.
  EXPECT_EQ(PersistentStore::metadataForStoreAt(path())->versionIdentifier, ManagedObjectModel::current().versionIdentifier());
  const auto all = ctx->fetchSeries();
  ASSERT_EQ(all.size(), 1u);
  const auto& s = *all[0];
  EXPECT_EQ(s.seriesInstanceUID(), "1.2.826.0.1.3680043.9.7104.1.4");
  EXPECT_EQ(s.patientName(), "Fixture^Vier");
  EXPECT_EQ(s.seriesModality(), "CT");
  EXPECT_EQ(s.imageCount(), 12);
  EXPECT_EQ(s.downloadProgress(), 48);
  EXPECT_EQ(s.imageAxialSizeX(), 48);
  EXPECT_EQ(s.imageAxialSizeY(), 40);
  EXPECT_EQ(s.imageAxialSizeZ(), 12);
  EXPECT_FLOAT_EQ(*s.imageAxialPixelSpacingZ(), 2.5f);
  EXPECT_TRUE(s.previewImage().has_value());
  // What the previous release did not know stays absent, so the series is
  // shown exactly as before.
  EXPECT_FALSE(s.pixelRepresentation());
  EXPECT_FALSE(s.rescaleIntercept());
  EXPECT_FALSE(s.orientationRowX());
  EXPECT_FALSE(s.importFailure());
  const auto vs = s.viewerState();
  ASSERT_TRUE(vs);
  // The window has the same values a new viewer state gets in the defaults test above.
  EXPECT_EQ(vs->windowCenter(), 1064.0f);
  EXPECT_EQ(vs->windowWidth(), 400.0f);
}

// A library written by release v1.0.5 (a 12-slice CT whose localizer that
// release left out, and the viewer state its first render made): it
// migrates with every value kept, and nothing says it has more than its one
// stack, so it shows as it did.
TEST_F(StoreFixture, AStoreFileOfReleaseOneZeroFiveMigratesAndStaysOneStack) {
  // The kept v1.0.5 file is copied so its migration leaves the original untouched.
  const std::string kept = std::string(TAVRIN_SOURCE_DIR) + "/tests/data/store-v1.0.5/Viewer.sqlite";
  std::filesystem::copy_file(kept, path());
  ASSERT_EQ(PersistentStore::metadataForStoreAt(path())->versionIdentifier, "v1.0.5");

  auto ctx = open();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(PersistentStore::metadataForStoreAt(path())->versionIdentifier, ManagedObjectModel::current().versionIdentifier());
  const auto all = ctx->fetchSeries();
  ASSERT_EQ(all.size(), 1u);
  const auto& s = *all[0];
  EXPECT_EQ(s.seriesInstanceUID(), "1.2.826.0.1.3680043.9.7104.1.5");
  EXPECT_EQ(s.patientName(), "Fixture^Fuenf");
  EXPECT_EQ(s.patientID(), "FX5");
  EXPECT_EQ(s.imageCount(), 12);
  EXPECT_EQ(s.downloadProgress(), 48);
  EXPECT_EQ(s.imageAxialSizeX(), 48);
  EXPECT_EQ(s.imageAxialSizeY(), 40);
  EXPECT_EQ(s.imageAxialSizeZ(), 12);
  EXPECT_FLOAT_EQ(*s.imageAxialPixelSpacingZ(), 2.5f);
  EXPECT_EQ(s.rescaleIntercept(), -1024.0);
  EXPECT_EQ(s.imageWindowCenter(), 40.0);
  EXPECT_EQ(s.orientationRowX(), 1.0);
  EXPECT_EQ(s.importNote(), "1 image left out: other orientation");
  // No stack data at all: stacksOf is empty, stack 0 has an empty caption and its folder is the
  // series folder itself.
  EXPECT_FALSE(s.stackKind());
  EXPECT_FALSE(s.stackCount());
  EXPECT_FALSE(s.stackList());
  EXPECT_TRUE(stacksOf(s).empty());
  EXPECT_EQ(stackCaption(s, 0), "");
  EXPECT_EQ(stackFolderPath(*s.seriesInstanceUID(), 0), layout::seriesFolderPath(*s.seriesInstanceUID()));
  for (const auto& image : s.images()) {
    // Every image lacks a stack index but has a slice position.
    EXPECT_FALSE(image->stackIndex());
    EXPECT_TRUE(image->slicePosition());
  }
  const auto vs = s.viewerState();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->sliceIndexAxial(), 6);
  // Neither does the viewer state name a shown stack.
  EXPECT_FALSE(vs->shownStackIndex());
}

// The stacks a series keeps in one text: what is written is read back, a
// damaged line ends the list, and each stack's caption says which it is.
TEST(StackList, RoundTripsAndNamesEachStack) {
  StackEntry a;
  a.label = "b 1000";
  // Nine sizes, nine spacings and six orientation numbers, each of which must come back exactly.
  a.sizes = {128, 96, 60, 96, 60, 128, 128, 60, 96};
  a.spacings = {1.5, 1.5, 2.5, 1.5, 2.5, 1.5, 1.5, 2.5, 1.5};
  a.orientation = {0, 1, 0, 0, 0, -1};
  a.gaps = {3, 17};
  StackEntry b = a;
  // A tab inside a label is read back as a space, as back[1] shows.
  b.label = "tab\there";
  b.gaps.clear();
  b.acquiredOnly = true;
  const auto back = decodeStacks(encodeStacks({a, b}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].label, "b 1000");
  EXPECT_EQ(back[0].sizes, a.sizes);
  EXPECT_EQ(back[0].spacings, a.spacings);
  EXPECT_EQ(back[0].orientation, a.orientation);
  EXPECT_EQ(back[0].gaps, a.gaps);
  // Listed gaps are exact: 17 is one of them and 16, next to it, is not.
  EXPECT_TRUE(back[0].isGap(17));
  EXPECT_FALSE(back[0].isGap(16));
  EXPECT_FALSE(back[0].acquiredOnly);
  EXPECT_EQ(back[1].label, "tab here");
  EXPECT_TRUE(back[1].acquiredOnly);
  // Decoding stops at the first line it can't parse, so a valid a, the damaged line and then b
  // yield only a.
  EXPECT_EQ(decodeStacks(encodeStacks({a}) + "damaged\tline\n" + encodeStacks({b})).size(), 1u);
  EXPECT_TRUE(decodeStacks("").empty());

  auto s = Series::create();
  s->setStackList(encodeStacks({a, b, a}));
  s->setStackKind(kStackKindVolumes);
  // Under the volumes kind a caption is "Volume i/n" and the label. Index 3 lies past the three
  // stacks, so its caption is empty.
  EXPECT_EQ(stackCaption(*s, 0), "Volume 1/3 \u00b7 b 1000");
  EXPECT_EQ(stackCaption(*s, 3), "");
  s->setStackKind(kStackKindBlocks);
  // Under the blocks kind the same stack is counted as "Block i of n" and shows an image count
  // instead of the label.
  EXPECT_EQ(stackCaption(*s, 1), "Block 2 of 3 \u00b7 60 images");
  // Stack index 1 maps one-based to a stack2/ folder under the series folder, while stack 0 in the
  // test above is the series folder itself.
  EXPECT_EQ(stackFolderPath("1.2.3", 1), layout::seriesFolderPath("1.2.3") + "stack2/");
}

// The columns of each table, in order, as the database has them.
std::vector<std::string> columnsOf(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  std::vector<std::string> columns;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // The table name is double-quoted, as an SQL identifier.
    const std::string sql = "PRAGMA table_info(\"" + table + "\")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        columns.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return columns;
}

// A new store is made in one step per table, an earlier one grows column by
// column: both end with the same tables and columns in the same order.
TEST_F(StoreFixture, ANewStoreHasTheColumnsOfAMigratedOne) {
  // Makes a brand-new store at path() with the current model; its tables are the reference.
  ASSERT_TRUE(open());
  for (const char* release : {"store-v1.0.4", "store-v1.0.5"}) {
    SCOPED_TRACE(release);
    const std::string migrated = dir_.path() + "/migrated-" + release + ".sqlite";
    std::filesystem::copy_file(std::string(TAVRIN_SOURCE_DIR) + "/tests/data/" + release + "/Viewer.sqlite", migrated);
    {
      // Adding the copy to a coordinator of the current model migrates it. The coordinator is
      // released with its block before the columns are read.
      auto coordinator = std::make_shared<PersistentStoreCoordinator>(ManagedObjectModel::current());
      const auto added = coordinator->addPersistentStore(migrated);
      ASSERT_TRUE(added) << added.error.message;
    }
    for (const auto& entity : ManagedObjectModel::current().entities()) {
      SCOPED_TRACE(entity.name);
      const auto made = columnsOf(path(), entity.name);
      // Each table has one column per attribute plus extras: one for Series and two for every
      // other entity. An entity with 10 attributes thus has 12 columns.
      EXPECT_EQ(made.size(), entity.attributes.size() + (entity.name == "Series" ? 1 : 2));
      // The vectors are compared in order, so a migrated column added out of place fails even when
      // the set of names is the same.
      EXPECT_EQ(made, columnsOf(migrated, entity.name));
    }
  }
}

// Components are reordered and joined with prefix and suffix, empty components drop out, spaces
// are trimmed, and only the first '='-separated group is shown unless it is empty.
TEST(PersonName, ShowsAsPeopleWriteIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"MÜLLER^Anna", "MÜLLER, Anna"},
      {"Doe^John^Quincy^Dr^Jr", "Doe, Dr John Quincy, Jr"},
      {"ANONYMOUS", "ANONYMOUS"},
      {"^Anna", "Anna"},
      {"Smith^^", "Smith"},
      {"Yamada^Tarou=山田^太郎=やまだ^たろう", "Yamada, Tarou"},
      {"=山田^太郎", "山田, 太郎"},
      {" Doe ^ John ", "Doe, John"},
      {"", ""},
      {"^^^", ""},
  };
  for (const auto& [dicom, shown] : cases) EXPECT_EQ(model::displayPersonName(dicom), shown) << dicom;
}

// Whether the viewer's window is the user's choice: said by the state from
// this release on; for a state of an earlier release, a window other than the
// defaults every state started with was chosen.
TEST_F(StoreFixture, AViewStatesWindowIsTheUsersOnlyWhenChosen) {
  struct Case {
    const char* uid;
    float center, width;
    bool chosen;
  };
  // Three v1.0.5 states. The default window (1064/400) counts as not chosen, and a different
  // center, or a different width alone, counts as chosen.
  const Case earlier[] = {{"1.2.3.1", 1064, 400, false}, {"1.2.3.2", 500, 1000, true}, {"1.2.3.3", 1064, 80, true}};
  {
    auto ctx = open(*ManagedObjectModel::version("v1.0.5"));
    ASSERT_TRUE(ctx);
    for (const auto& c : earlier) {
      auto s = makeSeries(c.uid, 1, std::chrono::system_clock::now());
      ctx->insertObject(s);
      auto vs = ViewerState::create(ctx.get());
      vs->setWindowCenter(c.center);
      vs->setWindowWidth(c.width);
      s->setViewerState(vs);
    }
    ASSERT_TRUE(ctx->save());
  }
  auto ctx = open();
  ASSERT_TRUE(ctx);
  for (const auto& s : ctx->fetchSeries()) {
    for (const auto& c : earlier) {
      if (s->seriesInstanceUID() != c.uid) continue;
      // No migrated state has the new flag set, so windowIsChosen falls back to comparing the
      // window with the defaults.
      EXPECT_FALSE(s->viewerState()->windowChosenByUser()) << c.uid;
      EXPECT_EQ(s->viewerState()->windowIsChosen(), c.chosen) << c.uid;
    }
  }
  // From now on the state says so, whatever the window.
  const auto fresh = ViewerState::create(ctx.get());
  EXPECT_FALSE(fresh->windowIsChosen());
  fresh->setWindowChosenByUser(true);
  EXPECT_TRUE(fresh->windowIsChosen());
  const auto first = ViewerState::create(ctx.get());
  first->setWindowCenter(3010.0f);
  first->setWindowChosenByUser(false);
  // For a state of this release only the flag counts, so a non-default center with the flag false
  // is still not chosen.
  EXPECT_FALSE(first->windowIsChosen());
}
