#pragma once
#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace platform {

// Runs fn on a new background thread of its own.
void runInBackground(std::function<void()> fn);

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
