/*
 * Stores a series' extra stacks as text, one line per stack, in six tab-separated fields: label,
 * nine sizes, nine spacings, six orientation values, a comma list of gaps, and the acquiredOnly
 * flag. encodeStacks writes the text and decodeStacks reads it back, stopping at the first damaged
 * line. stacksOf reads the text from the series' stackList attribute. stackCaption and
 * stackFolderPath turn a stack index into display text and a folder path.
 */
#include "model/StackList.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "model/Series.h"
#include "model/StorageLayout.h"

namespace model {
namespace {

// A label is one field of one line: no tabs, no line breaks.
std::string cleanLabel(std::string text) {
  // A tab or line break in a label would split its field or its line on decoding, so each becomes
  // a space.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline drops a trailing empty part, and this puts it back: "1,2," gives "1", "2", "". Empty
  // text gives no parts.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// Reads exactly N whitespace-separated values; fewer fails, and any extra tokens are ignored.
template <typename T, std::size_t N>
bool readNumbers(const std::string& field, std::array<T, N>& out) {
  std::istringstream in(field);
  for (auto& v : out)
    if (!(in >> v)) return false;
  return true;
}

template <typename T, std::size_t N>
std::string writeNumbers(const std::array<T, N>& values) {
  std::ostringstream out;
  // Seventeen significant digits let a double be read back to the same value; int arrays are
  // unaffected.
  out.precision(17);
  for (std::size_t i = 0; i < N; ++i) out << (i ? " " : "") << values[i];
  return out.str();
}

}  // namespace

bool StackEntry::isGap(int acquiredSlice) const { return std::find(gaps.begin(), gaps.end(), acquiredSlice) != gaps.end(); }

std::string encodeStacks(const std::vector<StackEntry>& stacks) {
  std::string text;
  for (const StackEntry& s : stacks) {
    std::string gaps;
    // Gaps {3, 7} become "3,7"; no gaps leave the field empty.
    for (const int g : s.gaps) gaps += (gaps.empty() ? "" : ",") + std::to_string(g);
    text += cleanLabel(s.label) + "\t" + writeNumbers(s.sizes) + "\t" + writeNumbers(s.spacings) + "\t" +
            writeNumbers(s.orientation) + "\t" + gaps + "\t" + (s.acquiredOnly ? "1" : "0") + "\n";
  }
  return text;
}

std::vector<StackEntry> decodeStacks(const std::string& text) {
  std::vector<StackEntry> stacks;
  for (const std::string& line : split(text, '\n')) {
    // The text ends with a line break, so its last part is empty and is skipped.
    if (line.empty()) continue;
    const auto fields = split(line, '\t');
    StackEntry s;
    // A damaged line ends the list: the stacks before it stay usable.
    if (fields.size() != 6 || !readNumbers(fields[1], s.sizes) || !readNumbers(fields[2], s.spacings) ||
        !readNumbers(fields[3], s.orientation))
      break;
    s.label = fields[0];
    for (const std::string& g : split(fields[4], ','))
      if (!g.empty()) s.gaps.push_back(std::atoi(g.c_str()));
    s.acquiredOnly = fields[5] == "1";
    stacks.push_back(std::move(s));
  }
  return stacks;
}

std::vector<StackEntry> stacksOf(const Series& series) { return decodeStacks(series.stackList().value_or("")); }

std::string stackCaption(const Series& series, int stack) {
  const auto stacks = stacksOf(series);
  const int count = int(stacks.size());
  // A series of fewer than two stacks, or an index out of range, gets no caption. Example: stack 1
  // of 3 blocks whose sizes[2] is 4 gives "Block 2 of 3 · 4 images".
  if (count < 2 || stack < 0 || stack >= count) return {};
  const StackEntry& s = stacks[std::size_t(stack)];
  const std::string at = std::to_string(stack + 1);
  if (series.stackKind().value_or("") == kStackKindBlocks) {
    const int n = s.slices();
    return "Block " + at + " of " + std::to_string(count) + " \u00b7 " + std::to_string(n) + (n == 1 ? " image" : " images");
  }
  return "Volume " + at + "/" + std::to_string(count) + (s.label.empty() ? "" : " \u00b7 " + s.label);
}

std::string stackFolderPath(const std::string& seriesInstanceUID, int stack) {
  const std::string folder = layout::seriesFolderPath(seriesInstanceUID);
  // Stack 0, or any negative index, uses the series folder itself; stack 2 gives the series folder
  // + "stack3/", since the series folder already ends with a separator.
  if (stack <= 0) return folder;
  return folder + kStackFolderPrefix + std::to_string(stack + 1) + "/";
}

}  // namespace model
