/*
 * Reads DICOM text values locale-independently through std::from_chars. It can read a lenient
 * decimal, a strict decimal, or a fixed count of strict decimals split at backslashes. It also
 * checks modality text, reads an element's whole text, and triggers the data dictionary's load.
 */
#include "import/DicomValues.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <charconv>
#include <cmath>

namespace import {

// Leading blanks and one '+' are skipped first, since from_chars takes no plus sign. For example,
// " +2.5mm" gives 2.5 and "abc" gives 0.
double decimalValue(const std::string& text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p < end && *p == '+') ++p;
  double value = 0;
  const auto result = std::from_chars(p, end, value);
  // Out-of-range numbers also report an error and so give 0.
  return result.ec == std::errc() ? value : 0.0;
}

std::optional<double> strictDecimal(const std::string& text) {
  // A NUL counts as a blank, so a value padded with one still parses.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  // A lone "+" leaves nothing to parse and gives no value.
  if (begin < end && text[begin] == '+') ++begin;
  if (begin == end) return std::nullopt;
  double value = 0;
  const auto result = std::from_chars(text.data() + begin, text.data() + end, value);
  // The parse must consume everything: "1x" stops early and fails. isfinite rejects "inf" and
  // "nan", which from_chars accepts.
  if (result.ec != std::errc() || result.ptr != text.data() + end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// For example, "0.5\1.5" with count 2 gives {0.5, 1.5}. With count 3, or if either part is bad, it
// gives nothing.
std::optional<std::vector<double>> strictDecimals(const std::string& text, std::size_t count) {
  const auto parts = splitValues(text);
  if (parts.size() != count) return std::nullopt;
  std::vector<double> out;
  for (const auto& part : parts) {
    const auto value = strictDecimal(part);
    if (!value) return std::nullopt;
    out.push_back(*value);
  }
  return out;
}

// There is always at least one part, and empty parts are kept: "" gives {""} and "a\" gives {"a",
// ""}.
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
  // The text must be 1 to 16 characters long.
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> textOf(DcmItem& item, const DcmTagKey& tag) {
  OFString value;
  if (item.findAndGetOFStringArray(tag, value).bad()) return std::nullopt;
  return std::string(value.c_str());
}

}  // namespace import

namespace import {

// The query is made only for its side effect of loading the dictionary, and its answer is
// discarded.
void loadDataDictionary() { dcmDataDict.isDictionaryLoaded(); }

}  // namespace import
