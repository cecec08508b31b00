/*
 * Tests the platform layer: persisted settings with registered defaults and per-run overrides,
 * file helpers, the open-file limit, main-thread hand-offs and timers, groups of stoppable worker
 * threads, log levels and capture, and SIGTERM turned into a call on a thread. Tests that change
 * process-wide state put it back afterwards: the file limit, the log level and the SIGTERM
 * handler.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Signals.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "tests/support/Scratch.h"

using namespace std::chrono_literals;

TEST(UserDefaults, TypedReadsFallBackToRegisteredDefaultsAndOverridesWinForTheRunOnly) {
  testsupport::ScratchDir dir;
  const std::string file = dir.path() + "/settings.ini";
  {
    // The inner scope closes this instance before the same file is opened again below.
    platform::UserDefaults d(file);
    // Keys never set read as the type's empty value: 0, "" or no date.
    d.registerDefaults({{"Port", 3333}, {"Title", QString("TAVRIN_VIE")}, {"Flag", false}});
    EXPECT_EQ(d.integerForKey("Port"), 3333);
    EXPECT_EQ(d.stringForKey("Title"), "TAVRIN_VIE");
    EXPECT_FALSE(d.boolForKey("Flag"));
    EXPECT_EQ(d.integerForKey("Missing"), 0);
    EXPECT_EQ(d.stringForKey("Missing"), "");
    EXPECT_FALSE(d.dateForKey("Missing"));

    d.setInteger("Port", 104);
    d.setBool("Flag", true);
    // A date with a millisecond part checks that milliseconds survive both the in-memory read and
    // the reload from the file.
    const auto when = platform::Date(std::chrono::milliseconds(1700000000123));
    d.setDate("When", when);
    d.setVolatileOverride("Title", QString("ONCE"));
    EXPECT_EQ(d.stringForKey("Title"), "ONCE");
    EXPECT_EQ(d.dateForKey("When"), when);
    ASSERT_TRUE(d.synchronize());
  }
  platform::UserDefaults again(file);
  EXPECT_EQ(again.integerForKey("Port"), 104);
  EXPECT_TRUE(again.boolForKey("Flag"));
  EXPECT_EQ(again.dateForKey("When"), platform::Date(std::chrono::milliseconds(1700000000123)));
  EXPECT_EQ(again.stringForKey("Title"), "");  // the override was never written

  // Values typed into an INI file by hand.
  {
    std::ofstream out(file, std::ios::app);
    // Appended after what was saved: "abc" reads as 0 for an integer, "true" as true, and 12.7 as
    // 12.
    out << "Text=abc\nYes=true\nNumber=12.7\n";
  }
  platform::UserDefaults byHand(file);
  EXPECT_EQ(byHand.integerForKey("Text"), 0);
  EXPECT_TRUE(byHand.boolForKey("Yes"));
  EXPECT_EQ(byHand.integerForKey("Number"), 12);
}

TEST(Files, ListingSizesRemovalAndAtomicWrites) {
  testsupport::ScratchDir dir;
  // createDirectory also makes the missing parents a and b.
  const std::string root = dir.path() + "/a/b/";
  ASSERT_TRUE(platform::createDirectory(root + "c"));
  const std::string payload(1000, 'x');
  ASSERT_TRUE(platform::writeFileAtomically(root + "one", payload.data(), payload.size()));
  ASSERT_TRUE(platform::writeFileAtomically(root + "c/two", payload.data(), 10));
  EXPECT_EQ(platform::listRecursive(dir.path() + "/a").size(), 4u);  // b, c, one, two
  // 1000 + 10 bytes: folderSize adds up the files at every depth below the folder.
  EXPECT_EQ(platform::folderSize(dir.path() + "/a"), 1010u);
  EXPECT_EQ(platform::fileSize(root + "one"), 1000u);
  EXPECT_FALSE(platform::fileSize(root + "none"));
  EXPECT_EQ(platform::readFile(root + "c/two")->size(), 10u);
  // Replacing keeps no temporary beside the target.
  ASSERT_TRUE(platform::writeFileAtomically(root + "one", "y", 1));
  EXPECT_EQ(platform::fileSize(root + "one"), 1u);
  EXPECT_EQ(platform::listRecursive(dir.path() + "/a").size(), 4u);
  EXPECT_TRUE(platform::listRecursive(dir.path() + "/missing").empty());
  EXPECT_TRUE(platform::removeItem(dir.path() + "/a"));
  EXPECT_FALSE(platform::fileExists(dir.path() + "/a"));
  // An atomic write makes no missing parent folders, so it fails here.
  EXPECT_FALSE(platform::writeFileAtomically(dir.path() + "/no/such/dir/file", "y", 1));
}

// The re-slicing keeps a file open per row and per column of an image.
TEST(Files, ReservingOpenFilesRaisesALowSoftLimitUpToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Skipped where the hard limit could not reach 1200 anyway.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1200) GTEST_SKIP() << "hard limit below 1200";
  rlimit low = saved;
  // A soft limit of 64 is far below the 1100 descriptors opened next.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  platform::reserveOpenFiles(1200);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_GE(now.rlim_cur, 1200u);
  std::vector<int> open;
  // 1100 descriptors on top of those already open must all succeed, which shows the raised soft
  // limit is in effect.
  for (int i = 0; i < 1100; ++i) open.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(std::count(open.begin(), open.end(), -1), 0);
  for (const int fd : open)
    if (fd >= 0) ::close(fd);
  // More than the hard limit allows: as many as it allows, and no failure.
  if (saved.rlim_max != RLIM_INFINITY) {
    // Asking for 10 more than the hard limit (capped at 2^20 = 1048576 to fit an int) must leave
    // the soft limit exactly at the hard one.
    platform::reserveOpenFiles(int(std::min<rlim_t>(saved.rlim_max, 1 << 20)) + 10);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  // Puts back the limits the process had before the test.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(Threads, HandOffsRunOnTheMainThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> workerSawResult{false};
  std::thread worker([&] {
    // The worker is the case where hand-offs are needed, since it is not the main thread.
    EXPECT_FALSE(platform::isMainThread());
    platform::runOnMainThread([&] { order.push_back(1); });
    int value = 0;
    // true makes the worker wait until the call has run on the main thread, so value is already 42
    // when read; the other calls return at once.
    platform::runOnMainThread([&] { value = 42; order.push_back(2); }, true);  // waits
    workerSawResult = value == 42;
    // Queued before 3 yet expected last, since it runs only 30 ms later while 3 runs at once.
    platform::runAfterDelay(30ms, [&] { order.push_back(4); });
    platform::runOnMainThread([&] { order.push_back(3); });
  });
  // Only the main loop runs these calls, so this thread spins it until all four have run or 3 s
  // pass.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return order.size() == 4; }, 3s));
  worker.join();
  EXPECT_TRUE(workerSawResult);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

  int ticks = 0;
  platform::RepeatingTimer timer;
  timer.start(5ms, [&] { ++ticks; });
  EXPECT_TRUE(timer.isActive());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return ticks >= 3; }, 3s));
  timer.stop();
  const int stopped = ticks;
  // Runs the loop for 30 ms with a condition that never holds, giving a stopped timer the chance
  // to tick if it still could.
  platform::runMainLoopUntil([] { return false; }, 30ms);
  EXPECT_EQ(ticks, stopped);
  EXPECT_FALSE(timer.isActive());
}

TEST(Workers, StopAndJoinEndsEveryThreadIncludingThoseStartedByThreads) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    platform::Workers workers;
    for (int i = 0; i < 3; ++i) {
      // Each of the 3 threads starts one helper of its own, so the group reaches 6 threads, half
      // of them started from inside the group.
      workers.start([&workers, ended](std::stop_token stop) {
        // Each starts a helper of its own, then works until asked to stop.
        workers.start([ended](std::stop_token inner) {
          while (!inner.stop_requested()) std::this_thread::sleep_for(1ms);
          ++*ended;
        });
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++*ended;
      });
    }
    while (workers.running() < 6) std::this_thread::sleep_for(1ms);
    // The wait above for 6 running threads means none starts after this call; afterwards all 6
    // must have ended and none may still count as running.
    workers.stopAndJoin();
    EXPECT_EQ(ended->load(), 6);
    EXPECT_EQ(workers.running(), 0u);
  }
  // One thread stopped alone; the others go on until the group ends.
  platform::Workers workers;
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  const auto waitForStop = [](std::shared_ptr<std::atomic<bool>> done) {
    return [done](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      *done = true;
    };
  };
  // Stopping through start's result affects only that thread, which the check of second below
  // shows.
  auto one = workers.start(waitForStop(first));
  workers.start(waitForStop(second));
  one.request_stop();
  while (!first->load()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(second->load());
  workers.stopAndJoin();
  EXPECT_TRUE(second->load());
}

TEST(Workers, JoinFromOneOfTheGroupsOwnThreadsDoesNotWaitForItself) {
  platform::Workers workers;
  auto joined = std::make_shared<std::atomic<bool>>(false);
  workers.start([&workers, joined](std::stop_token) {
    // The inner start adds a thread while the outer one joins; join from a group thread must wait
    // for the others but not for itself, or it would never return.
    workers.start([](std::stop_token) { std::this_thread::sleep_for(10ms); });
    workers.join();
    *joined = true;
  });
  // joined is true only if the join inside the group returned before this outer join did.
  workers.join();
  EXPECT_TRUE(joined->load());
}

TEST(Log, LevelsKeepTheDetailOutOfANormalRun) {
  const platform::LogLevel before = platform::logLevel();
  struct Case {
    const char* text;
    bool valid;
    platform::LogLevel level;
  };
  // Parsing is case-sensitive: "DEBUG" and "" return false and leave the out value at its Info
  // start.
  for (const Case& c : {Case{"error", true, platform::LogLevel::Error}, Case{"warning", true, platform::LogLevel::Warning},
                        Case{"info", true, platform::LogLevel::Info}, Case{"debug", true, platform::LogLevel::Debug},
                        Case{"DEBUG", false, platform::LogLevel::Info}, Case{"", false, platform::LogLevel::Info}}) {
    platform::LogLevel parsed = platform::LogLevel::Info;
    EXPECT_EQ(platform::parseLogLevel(c.text, &parsed), c.valid) << c.text;
    EXPECT_EQ(parsed, c.level) << c.text;
  }

  // At Info, Debug lines are dropped, and a log call without a level is kept; at Error the same
  // call is dropped below.
  platform::setLogLevel(platform::LogLevel::Info);
  {
    platform::LogCapture log;
    // logf formats its arguments printf-style, giving "slice 7 decoded".
    platform::logf(platform::LogLevel::Debug, "slice %d decoded", 7);
    platform::log(platform::LogLevel::Warning, "transfer failed");
    platform::log("process series: A");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"transfer failed", "process series: A"}));
  }
  platform::setLogLevel(platform::LogLevel::Debug);
  {
    platform::LogCapture log;
    platform::logf(platform::LogLevel::Debug, "slice %d decoded", 7);
    EXPECT_TRUE(log.contains("slice 7 decoded"));
  }
  platform::setLogLevel(platform::LogLevel::Error);
  {
    platform::LogCapture log;
    platform::log("process series: A");
    platform::log(platform::LogLevel::Error, "the library could not be saved");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"the library could not be saved"});
  }
  // Puts back the level the process had before the test.
  platform::setLogLevel(before);
}

TEST(TerminationSignals, ASignalBecomesACallOnAThreadAndTheHandlerGoesBackAfterwards) {
  // The handler before the watcher exists is saved to compare with the one after it is gone.
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> received;
  {
    // The callback runs on another thread, so received is filled under the mutex and the test
    // thread is woken through the condition variable.
    platform::TerminationSignals watcher([&](int s) {
      const std::lock_guard lock(mutex);
      received.push_back(s);
      cv.notify_all();
    });
    ::raise(SIGTERM);
    // Waits up to 10 s for the raised SIGTERM to reach the callback.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<int>{SIGTERM});
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  // Once the watcher is destroyed, SIGTERM's handler is the one from before it.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}
