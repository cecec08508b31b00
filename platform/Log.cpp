/*
 * Writes log lines to standard error behind one process-wide mutex, filtering by a level held in
 * an atomic that is read from the environment on first use. LogCapture objects register in a list
 * under the same mutex, so a line is printed and handed to every live capture in one step. A
 * capture's destruction waits for any line in progress. The printf-style entry points format
 * through vformat, which measures before it writes.
 */
#include "platform/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <vector>

namespace platform {
namespace {
std::string vformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The first vsnprintf only measures, and it works on a copy because a va_list may be consumed
  // once. For example, "%d" with 42 gives n = 2 and a 3-byte buffer that leaves room for the
  // terminator.
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // An empty result and an encoding error (negative n) both give an empty string.
  if (n <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(n) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
  return std::string(buffer.data(), static_cast<size_t>(n));
}
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
std::vector<LogCapture*>& captures() {  // guarded by logMutex()
  static std::vector<LogCapture*> c;
  return c;
}
LogLevel initialLevel() {
  LogLevel level = LogLevel::Info;
  if (const char* env = std::getenv("TAVRIN_LOG_LEVEL")) parseLogLevel(env, &level);
  return level;
}

std::atomic<int>& currentLevel() {
  static std::atomic<int> level{static_cast<int>(initialLevel())};
  return level;
}

const char* prefixOf(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error: ";
    case LogLevel::Warning: return "warning: ";
    default: return "";
  }
}
}  // namespace

bool parseLogLevel(const std::string& text, LogLevel* level) {
  static const std::pair<const char*, LogLevel> kNames[] = {
      {"error", LogLevel::Error}, {"warning", LogLevel::Warning}, {"info", LogLevel::Info}, {"debug", LogLevel::Debug}};
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      *level = value;
      return true;
    }
  }
  return false;
}

LogLevel logLevel() { return static_cast<LogLevel>(currentLevel().load()); }

void setLogLevel(LogLevel level) { currentLevel().store(static_cast<int>(level)); }

// Lower numbers are more severe. With the level at Info (2), Error, Warning and Info pass and
// Debug (3) is dropped.
bool isLogged(LogLevel level) { return static_cast<int>(level) <= currentLevel().load(); }

LogCapture::LogCapture() {
  const std::lock_guard lock(logMutex());
  captures().push_back(this);
}

LogCapture::~LogCapture() {
  const std::lock_guard lock(logMutex());
  auto& c = captures();
  c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

void LogCapture::append(const std::string& line) {
  const std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

int LogCapture::count(const std::string& line) const {
  const auto l = lines();
  return static_cast<int>(std::count(l.begin(), l.end(), line));
}

bool LogCapture::contains(const std::string& fragment) const {
  for (const auto& l : lines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void log(const std::string& line) { log(LogLevel::Info, line); }

void log(LogLevel level, const std::string& line) {
  if (!isLogged(level)) return;
  const std::lock_guard lock(logMutex());
  std::fprintf(stderr, "%s%s\n", prefixOf(level), line.c_str());
  std::fflush(stderr);
  for (auto* c : captures()) c->append(line);
}

void logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string s = vformat(fmt, args);
  va_end(args);
  log(s);
}

void logf(LogLevel level, const char* fmt, ...) {
  // The level is checked before formatting, so dropped debug lines cost no formatting.
  if (!isLogged(level)) return;
  va_list args;
  va_start(args, fmt);
  const std::string s = vformat(fmt, args);
  va_end(args);
  log(level, s);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return s;
}

}  // namespace platform
