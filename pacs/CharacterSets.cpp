/*
 * Turns text values from an archive into UTF-8 and matches patient names the way a reader types
 * them. convertToUtf8 converts a whole data set through the toolkit, and textFromPacs reads any
 * value still not valid UTF-8 as Latin-1. nameMatches folds the pattern and the name alike and
 * compares them with a wildcard matcher.
 */
#include "pacs/CharacterSets.h"

#include <QList>
#include <QString>
#include <algorithm>

#include <dcmtk/dcmdata/dcitem.h>

namespace pacs {

namespace {

// Upper case without accents, "^" as a space, no trailing spaces.
QString folded(const QString& text) {
  // Decomposition splits accented letters into a base letter and its marks, so "Müller^Hans "
  // folds to "muller hans".
  const QString decomposed = text.normalized(QString::NormalizationForm_KD);
  QString out;
  for (const QChar c : decomposed) {
    if (c.category() == QChar::Mark_NonSpacing) continue;
    out += c == u'^' ? QChar(u' ') : c;
  }
  out = out.toCaseFolded();
  while (out.endsWith(u' ')) out.chop(1);
  return out;
}

bool wildcardMatch(const std::u32string& pattern, const std::u32string& text) {
  // star remembers the last "*" and resume the text position it currently covers. On a mismatch
  // the star takes one more character and matching restarts after it.
  std::size_t p = 0, t = 0, star = std::u32string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = t;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace

void convertToUtf8(DcmItem& dataset) {
  // Fails for sets the toolkit does not know; textFromPacs copes with those.
  dataset.convertCharacterSet(OFString("ISO_IR 192"), std::size_t{0}, OFFalse);
}

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isValidUtf8(const std::string& text) {
  if (isAscii(text)) return true;
  const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // The bytes must survive decoding and re-encoding unchanged; a value that itself holds U+FFFD
  // therefore counts as not valid.
  return !decoded.contains(QChar::ReplacementCharacter) && decoded.toUtf8().toStdString() == text;
}

std::string textFromPacs(const std::string& value) {
  if (isValidUtf8(value)) return value;
  // Latin-1 maps every byte to one character, so this never fails.
  return QString::fromLatin1(value.data(), static_cast<qsizetype>(value.size())).toUtf8().toStdString();
}

std::string wildcardForNonAscii(const std::string& pattern) {
  std::string out;
  // A run of non-ASCII characters becomes a single "*": "Zoë*" becomes "Zo*".
  for (const char32_t c : QString::fromUtf8(pattern.c_str()).toUcs4()) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (out.empty() || out.back() != '*') {
      out += '*';
    }
  }
  return out;
}

bool nameMatches(const std::string& pattern, const std::string& name) {
  QString p = folded(QString::fromUtf8(pattern.c_str()));
  // The added trailing star makes the pattern match by prefix: "muller" matches "Müller^Hans".
  if (!p.endsWith(u'*')) p += u'*';
  const QString n = folded(QString::fromUtf8(textFromPacs(name).c_str()));
  const auto pu = p.toStdU32String();
  const auto nu = n.toStdU32String();
  return wildcardMatch(pu, nu);
}

}  // namespace pacs
