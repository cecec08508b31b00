/*
 * Checks what opening the library store gives at start-up: whether demonstration series are owed
 * for a new, older, migrated or current store file, and how many log lines name the current model
 * version. Series saved in an older model survive the migration. An unreadable file makes the open
 * fail with a message and stays byte for byte as it was. Two further tests cover the reset of the
 * registered defaults at the next start and the order of life-cycle callbacks.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/AppSettings.h"
#include "library/StoreStack.h"
#include "model/ManagedObjectModel.h"
#include "model/Series.h"
#include "platform/LifeCycle.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "tests/support/Scratch.h"

namespace {

// What one start yields: the context, whether demonstration data is owed, and how many captured
// log lines name the current model version.
struct Start {
  std::shared_ptr<model::ManagedObjectContext> context;
  bool flag;
  int versionLines;
};

// The capture is made before the stack, so lines logged while the store opens are counted; the
// returned context is a shared_ptr and outlives the stack.
Start startWith(const std::string& path) {
  platform::LogCapture log;
  library::StoreStack stack(path);
  auto ctx = stack.managedObjectContext();
  return {ctx, stack.hasToAddDemoData(), log.count("version: " + model::ManagedObjectModel::current().versionIdentifier())};
}

}  // namespace

TEST(Startup, DemonstrationFlagFollowsTheStoreFile) {
  testsupport::ScratchDir dir;
  const std::string path = dir.path() + "/Viewer.sqlite";

  // First start: no file, the flag is set and the store is created.
  auto first = startWith(path);
  ASSERT_TRUE(first.context);
  EXPECT_TRUE(first.flag);
  EXPECT_EQ(first.versionLines, 1);
  auto s = model::Series::create();
  s->setSeriesInstanceUID("1.2.3");
  first.context->insertObject(s);
  ASSERT_TRUE(first.context->save());
  // Drops this test's hold on the first context before the same file is opened again.
  first.context.reset();

  // A compatible store: no flag, nothing logged.
  auto second = startWith(path);
  EXPECT_FALSE(second.flag);
  EXPECT_EQ(second.versionLines, 0);
  EXPECT_EQ(second.context->fetchSeries().size(), 1u);
}

TEST(Startup, AStoreOfTheEarlierModelOwesTheDemonstrationAgainAndKeepsItsSeries) {
  testsupport::ScratchDir dir;
  const std::string path = dir.path() + "/Viewer.sqlite";
  {
    // Builds the store with the v1.0.3 model directly, bypassing StoreStack, so the following
    // start finds an earlier model and must migrate it.
    auto coordinator = std::make_shared<model::PersistentStoreCoordinator>(*model::ManagedObjectModel::version("v1.0.3"));
    ASSERT_TRUE(coordinator->addPersistentStore(path));
    auto ctx = model::ManagedObjectContext::create(coordinator).value;
    auto s = model::Series::create();
    s->setPatientName("Kept^Patient");
    ctx->insertObject(s);
    ASSERT_TRUE(ctx->save());
  }
  auto start = startWith(path);
  EXPECT_TRUE(start.flag);
  EXPECT_EQ(start.versionLines, 1);
  ASSERT_EQ(start.context->fetchSeries().size(), 1u);
  EXPECT_EQ(start.context->fetchSeries()[0]->patientName(), "Kept^Patient");
  start.context.reset();
  // After the migrated start, a further start no longer owes the demonstration.
  EXPECT_FALSE(startWith(path).flag);
}

// A store of the release that brought the demonstration series has them
// already: migrating it does not add them a second time.
TEST(Startup, AStoreThatHadTheDemonstrationDoesNotOweItAgain) {
  testsupport::ScratchDir dir;
  const std::string path = dir.path() + "/Viewer.sqlite";
  // Works on a copy, so the checked-in fixture is never migrated in place.
  std::filesystem::copy_file(std::string(TAVRIN_SOURCE_DIR) + "/tests/data/store-v1.0.4/Viewer.sqlite", path);
  auto start = startWith(path);
  ASSERT_TRUE(start.context);
  EXPECT_FALSE(start.flag);
  EXPECT_EQ(start.versionLines, 1);  // migrated
  EXPECT_EQ(start.context->fetchSeries().size(), 1u);
}

// The previous release's library starts migrated, with its series and
// without a second demonstration.
TEST(Startup, AStoreOfThePreviousReleaseStartsMigrated) {
  testsupport::ScratchDir dir;
  const std::string path = dir.path() + "/Viewer.sqlite";
  std::filesystem::copy_file(std::string(TAVRIN_SOURCE_DIR) + "/tests/data/store-v1.0.5/Viewer.sqlite", path);
  auto start = startWith(path);
  ASSERT_TRUE(start.context);
  EXPECT_FALSE(start.flag);
  EXPECT_EQ(start.versionLines, 1);
  ASSERT_EQ(start.context->fetchSeries().size(), 1u);
  EXPECT_EQ(start.context->fetchSeries()[0]->patientName(), "Fixture^Fuenf");
}

TEST(Startup, AnUnreadableStoreIsReportedAndLeftAlone) {
  testsupport::ScratchDir dir;
  const std::string path = dir.path() + "/Viewer.sqlite";
  const std::string junk = "this is not a database, but it is somebody's file";
  {
    // Writes text that is not a database where the store file is expected.
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
  }
  platform::LogCapture log;
  library::StoreStack stack(path);
  // The open fails: no context, an "Unresolved error " log line and a non-empty message.
  const auto opened = stack.open();
  EXPECT_FALSE(stack.managedObjectContext());
  EXPECT_TRUE(log.contains("Unresolved error "));
  EXPECT_FALSE(opened.message.empty());
  FILE* f = fopen(path.c_str(), "rb");
  // The buffer is larger than the junk text, so one read returns the whole file if it is
  // unchanged, and n equals its length.
  char buffer[128] = {};
  const size_t n = fread(buffer, 1, sizeof buffer, f);
  fclose(f);
  EXPECT_EQ(std::string(buffer, n), junk);
}

TEST(Startup, RestoreOnNextStartPutsEveryDefaultBackOnce) {
  auto& defaults = platform::UserDefaults::standard();
  app::registerDefaultSettings();
  // Nine defaults are registered; only some are checked by value here.
  EXPECT_EQ(app::defaultSettingValues().size(), 9u);
  EXPECT_EQ(defaults.stringForKey("ViewerAETitle"), "TAVRIN_VIE");
  EXPECT_EQ(defaults.integerForKey("ViewerPort"), 3333);
  EXPECT_EQ(defaults.stringForKey("DicomServerAETitle"), "CONQUESTSVR1");
  EXPECT_EQ(defaults.integerForKey("DicomServerPort"), 5678);
  EXPECT_EQ(defaults.integerForKey("CacheSize"), 4);
  EXPECT_EQ(defaults.integerForKey("DimseTimeout"), 60);

  defaults.setString("ViewerAETitle", "OTHER");
  defaults.setInteger("CacheMode", 2);
  defaults.setInteger("DicomServerPort", 104);
  {
    platform::LogCapture log;
    // Without RestoreOnNextStart set, nothing is restored and nothing is logged, so the changed
    // values stay.
    EXPECT_FALSE(app::restoreUserDefaultsIfNeeded());
    EXPECT_EQ(log.count("restored!"), 0);
  }
  defaults.setBool("RestoreOnNextStart", true);
  platform::LogCapture log;
  EXPECT_TRUE(app::restoreUserDefaultsIfNeeded());
  // The first restore clears the flag, so the second call returns false and "restored!" is logged
  // exactly once.
  EXPECT_FALSE(app::restoreUserDefaultsIfNeeded());
  EXPECT_EQ(log.count("restored!"), 1);
  EXPECT_FALSE(defaults.boolForKey("RestoreOnNextStart"));
  EXPECT_EQ(defaults.stringForKey("ViewerAETitle"), "TAVRIN_VIE");
  // CacheMode, set to 2 above, is back at 0.
  EXPECT_EQ(defaults.integerForKey("CacheMode"), 0);
  EXPECT_EQ(defaults.integerForKey("DicomServerPort"), 5678);
  // The written values reach the file.
  platform::UserDefaults reread(defaults.fileName());
  EXPECT_EQ(reread.stringForKey("ViewerAETitle"), "TAVRIN_VIE");
  // The restore brings the default PACS address back; tests stay on loopback.
  defaults.setString("DicomServerIPAddress", "127.0.0.1");
}

namespace {
// Records each callback by name, in the order the monitor calls them.
struct Recorder : platform::LifeCycleDelegate {
  std::vector<std::string> events;
  void applicationWillResignActive() override { events.push_back("resign"); }
  void applicationDidEnterBackground() override { events.push_back("background"); }
  void applicationWillEnterForeground() override { events.push_back("foreground"); }
  void applicationDidBecomeActive() override { events.push_back("active"); }
  void applicationWillTerminate() override { events.push_back("terminate"); }
};
}  // namespace

TEST(Startup, LifeCycleEventsFollowTheApplicationState) {
  using S = platform::LifeCycleMonitor::State;
  Recorder r;
  platform::LifeCycleMonitor monitor(r);
  // Trace: Active gives "active"; Inactive "resign"; Active "active"; Background "resign" then
  // "background"; Active "foreground" then "active"; terminate "resign" then "terminate"; the
  // second terminate adds nothing.
  monitor.moveTo(S::Active);
  monitor.moveTo(S::Inactive);
  monitor.moveTo(S::Active);
  monitor.moveTo(S::Background);
  monitor.moveTo(S::Active);
  monitor.terminate();
  monitor.terminate();
  EXPECT_EQ(r.events, (std::vector<std::string>{"active", "resign", "active", "resign", "background", "foreground",
                                                "active", "resign", "terminate"}));
  // An unfocused desktop window keeps working; only hiding sends it to the background.
  EXPECT_EQ(platform::LifeCycleMonitor::stateFor(Qt::ApplicationActive), S::Active);
  // An inactive (unfocused) application still maps to Active.
  EXPECT_EQ(platform::LifeCycleMonitor::stateFor(Qt::ApplicationInactive), S::Active);
  EXPECT_EQ(platform::LifeCycleMonitor::stateFor(Qt::ApplicationHidden), S::Background);
  EXPECT_EQ(platform::LifeCycleMonitor::stateFor(Qt::ApplicationSuspended), S::Background);
}
