/*
 * Turns a DICOM person name into display text. It takes the first "="-group holding more than
 * carets and spaces, splits it at "^" into family, given, middle, prefix and suffix, and builds
 * "Family, Prefix Given Middle, Suffix", skipping empty parts and their separators. Example:
 * "MÜLLER^Anna^^Dr" gives "MÜLLER, Dr Anna".
 */
#include "model/PersonName.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace model {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The alphabetic group, or the first non-empty one (ideographic or phonetic)
// when a name has only those.
std::string_view firstGroup(std::string_view name) {
  while (!name.empty()) {
    const size_t end = name.find('=');
    const std::string_view group = name.substr(0, end);
    // A group of only carets and spaces, as in "^^=…", counts as empty and the next group is
    // tried.
    if (!trimmed(group).empty() && group.find_first_not_of("^ ") != std::string_view::npos) return group;
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return {};
}

void appendWord(std::string& text, std::string_view word, const char* separator = " ") {
  word = trimmed(word);
  if (word.empty()) return;
  if (!text.empty()) text += separator;
  text += word;
}

}  // namespace

std::string displayPersonName(const std::string& dicomName) {
  enum { Family, Given, Middle, Prefix, Suffix };
  std::array<std::string_view, 5> parts{};
  std::string_view group = firstGroup(dicomName);
  // Only the first five components are kept; anything after a fifth "^" is dropped.
  for (size_t i = 0; i < parts.size() && !group.empty(); ++i) {
    const size_t end = group.find('^');
    parts[i] = group.substr(0, end);
    group = end == std::string_view::npos ? std::string_view{} : group.substr(end + 1);
  }
  std::string rest;
  appendWord(rest, parts[Prefix]);
  appendWord(rest, parts[Given]);
  appendWord(rest, parts[Middle]);
  // With no family name text starts empty, so appendWord adds no leading comma: "^Anna" gives
  // "Anna".
  std::string text(trimmed(parts[Family]));
  appendWord(text, rest, ", ");
  appendWord(text, parts[Suffix], ", ");
  return text;
}

}  // namespace model
