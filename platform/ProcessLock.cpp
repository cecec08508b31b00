/*
 * Takes exclusive flock locks on files and shares them within the process through a registry of
 * weak pointers keyed by path. acquire returns a live holder's lock if one exists. Otherwise it
 * opens the file and polls a non-blocking lock until it succeeds, is stopped, times out or fails.
 * The lock lasts as long as some shared_ptr keeps its FileDescriptor open.
 */
#include "platform/ProcessLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace {

std::mutex registryMutex;
// The locks this process holds, by path: a second store stack on the same
// library (a test's reader) shares the first one's lock instead of waiting
// for itself.
std::map<std::string, std::weak_ptr<ProcessLock>>& registry() {
  static std::map<std::string, std::weak_ptr<ProcessLock>> locks;
  return locks;
}

FileDescriptor openLockFile(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
}

bool tryLock(const FileDescriptor& fd) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::shared_ptr<ProcessLock> ProcessLock::acquire(const std::string& path, const Wait& wait) {
  const std::lock_guard guard(registryMutex);
  // registry()[path] inserts an empty entry for a new path, and an expired entry is overwritten
  // once the lock is taken.
  if (auto held = registry()[path].lock()) return held;
  FileDescriptor fd = openLockFile(path);
  if (!fd) return nullptr;
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  // Polls every 50 ms. onWaiting fires only before the first sleep, and the limit counts from
  // before the first attempt.
  while (!tryLock(fd)) {
    if (errno != EWOULDBLOCK) return nullptr;
    if (wait.stop.stop_requested()) return nullptr;
    if (wait.limit && std::chrono::steady_clock::now() - start >= *wait.limit) return nullptr;
    if (!told && wait.onWaiting) wait.onWaiting();
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto lock = std::make_shared<ProcessLock>(std::move(fd));
  registry()[path] = lock;
  return lock;
}

bool ProcessLock::heldElsewhere(const std::string& path) {
  {
    const std::lock_guard guard(registryMutex);
    if (!registry()[path].expired()) return false;
  }
  const FileDescriptor fd = openLockFile(path);
  if (!fd) return false;
  if (!tryLock(fd)) return errno == EWOULDBLOCK;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

}  // namespace platform
