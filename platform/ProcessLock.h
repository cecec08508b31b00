#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

// An advisory lock on a file, seen by every process (flock): one process at
// a time holds it. The kernel lets go when the holder ends, also on a kill,
// so a crash never leaves it taken. Within one process every holder of the
// same path shares the one lock.
class ProcessLock {
 public:
  struct Wait {
    // How long to wait for another process; none: until stopped.
    std::optional<std::chrono::milliseconds> limit;
    std::stop_token stop;
    // Told once, on the waiting thread, when another process holds the lock.
    std::function<void()> onWaiting;
  };

  // Takes the lock on path (the file is made when missing), waiting as
  // wait says. Null when the time ran out, the wait was stopped or the file
  // cannot be opened.
  static std::shared_ptr<ProcessLock> acquire(const std::string& path, const Wait& wait);
  // Whether another process holds the lock on path now.
  static bool heldElsewhere(const std::string& path);

  explicit ProcessLock(FileDescriptor fd) : fd_(std::move(fd)) {}

 private:
  FileDescriptor fd_;
};

}  // namespace platform
