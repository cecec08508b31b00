#pragma once
#include <string>

namespace platform {

// The system log: plain lines without levels on standard error.
void log(const std::string& line);
// printf-style convenience for the log.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a std::string.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
