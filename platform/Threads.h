#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

class QTimer;

namespace platform {

// Threads that belong to an owner, which stops and joins them: nothing runs
// detached past its owner (a quit never cuts a worker's file short). Each
// thread gets a stop token; stopping asks, the work decides where it can end
// cleanly.
class Workers {
 public:
  Workers();
  // Asks every thread to stop and waits for all of them.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts fn on a new thread of the group; the returned source stops that
  // thread alone.
  std::stop_source start(std::function<void(std::stop_token)> fn);
  // Asks every running thread to stop.
  void requestStop();
  // Waits until every thread of the group has ended, including threads they
  // start meanwhile. Called from one of the group's own threads, that
  // thread is not waited for.
  void join();
  void stopAndJoin() {
    requestStop();
    join();
  }
  // Threads started and not yet ended.
  std::size_t running() const;

  // The application's workers: what runInBackground starts. The
  // application stops and joins them before it exits.
  static Workers& shared();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Entry> takeFinished();  // with mutex_ held

  mutable std::mutex mutex_;
  std::list<Entry> threads_;
};

// Runs fn on a new background thread of the application's workers
// (Workers::shared()).
void runInBackground(std::function<void()> fn);
void runInBackground(std::function<void(std::stop_token)> fn);

// Hands fn to the main thread's event loop. With wait, blocks until it has
// run (runs at once when already on the main thread).
void runOnMainThread(std::function<void()> fn, bool wait = false);

// Calls fn on the main thread after the delay.
void runAfterDelay(std::chrono::milliseconds delay, std::function<void()> fn);

bool isMainThread();

// Processes the main thread's pending events until pred holds or the timeout
// passes; for tests and command-line fronts that drive the loop themselves.
bool runMainLoopUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A repeating timer on the main thread. Stopped when destroyed.
class RepeatingTimer {
 public:
  RepeatingTimer();
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void start(std::chrono::milliseconds interval, std::function<void()> fn);
  void stop();
  bool isActive() const;

 private:
  std::unique_ptr<QTimer> timer_;
};

}  // namespace platform
