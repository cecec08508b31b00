#include "import/DicomValues.h"

#include <charconv>

namespace import {

double decimalValue(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p < end && *p == '+') ++p;
  double value = 0;
  const auto result = std::from_chars(p, end, value);
  return result.ec == std::errc() ? value : 0.0;
}

std::vector<std::string> splitValues(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    const auto pos = text.find('\\', start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

bool isValidModality(const std::string& text) {
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

}  // namespace import
