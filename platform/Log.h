#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The system log: plain lines without levels on standard error.
void log(const std::string& line);
// printf-style convenience for the log.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Collects the log lines written while it lives (for tests); the lines still
// reach standard error. Captures nest.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  int count(const std::string& line) const;
  bool contains(const std::string& fragment) const;

 private:
  friend void log(const std::string& line);
  void append(const std::string& line);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// printf-style formatting into a std::string.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
