/*
 * Wraps std::filesystem and POSIX calls so that failures come back as false, empty, zero or none
 * instead of exceptions. The recursive walks stop at the first iteration error and skip unreadable
 * folders, so a partial tree yields a partial list or total. Writes go to a uniquely named sibling
 * file that is then renamed over the target.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool createDirectory(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // The result is checked afterwards because create_directories reports false when the directory
  // already existed, and an existing directory counts as success here.
  return fs::is_directory(path, ec);
}

std::vector<std::string> listRecursive(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().string());
  }
  return out;
}

// Stops as soon as count reaches limit: a tree of 10 entries with limit 3 gives 3.
std::size_t countRecursive(const std::string& path, std::size_t limit) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && count < limit; it.increment(ec))
    ++count;
  return count;
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

namespace {

// AllEntries uses lstat, so a symbolic link adds its own size rather than its target's, and an
// entry that cannot be stat'ed adds 0. RegularFiles adds nothing for directories and other
// non-regular entries.
std::uint64_t entrySize(const fs::directory_entry& entry, FolderCount count) {
  if (count == FolderCount::AllEntries) {
    struct stat st {};
    return ::lstat(entry.path().c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
  }
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return 0;
  const auto n = entry.file_size(ec);
  return ec ? 0 : n;
}

}  // namespace

std::uint64_t folderSize(const std::string& path, FolderCount count) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    total += entrySize(*it, count);
  }
  return total;
}

bool removeItem(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // Success means the path is gone, so removing a path that never existed also returns true.
  return !fs::exists(path, ec);
}

std::optional<std::vector<char>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

void reserveOpenFiles(int count) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const auto wanted = rlim_t(count);
  // Only raises the limit: a current limit that is unlimited or already at least count stays as it
  // is. The read-back after setrlimit gives the limit that actually took effect.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // A descriptor near the top makes the table that large; closing it keeps
  // the table (it never shrinks).
  const int top = int(std::min<rlim_t>(wanted, limit.rlim_cur)) - 1;
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above top, so count 4096 places a
  // copy at 4095 if it is free and the table grows to hold it. When probe already sits at or above
  // top, nothing is duplicated.
  if (top > probe) {
    const int high = ::fcntl(probe, F_DUPFD_CLOEXEC, top);
    if (high >= 0) ::close(high);
  }
  ::close(probe);
}

}  // namespace platform
