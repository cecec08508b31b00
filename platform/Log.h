#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// How much a line matters. A normal run shows error, warning and info; the
// per-image lines of an import are debug and show only when asked for
// (TAVRIN_LOG_LEVEL=debug, or setLogLevel).
enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// The lowest level that still reaches the log. From TAVRIN_LOG_LEVEL
// ("error", "warning", "info", "debug") at the first use; info otherwise.
LogLevel logLevel();
void setLogLevel(LogLevel level);
bool isLogged(LogLevel level);
// "error" -> Error and so on; none for anything else.
bool parseLogLevel(const std::string& text, LogLevel* level);

// The system log: plain lines on standard error (errors and warnings carry
// their level in front). Lines below the log level are dropped.
void log(const std::string& line);  // info
void log(LogLevel level, const std::string& line);
// printf-style convenience for the log.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));  // info
void logf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Collects the log lines written while it lives (for tests); the lines still
// reach standard error. Only lines at or above the log level are collected.
// Captures nest.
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
  friend void log(LogLevel level, const std::string& line);
  void append(const std::string& line);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// printf-style formatting into a std::string.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
