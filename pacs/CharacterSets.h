#pragma once
// Text values of other languages: decoding the character sets a PACS
// answers in, and matching names the way a reader expects.
#include <string>

#include <dcmtk/config/osconfig.h>

class DcmItem;

namespace pacs {

// Converts every text value of the data set to UTF-8 by its Specific
// Character Set. Values that the toolkit cannot convert are left for
// textFromPacs.
void convertToUtf8(DcmItem& dataset);

// A value as UTF-8: kept when it is valid UTF-8 (ASCII included), else read
// as ISO 8859-1, the set most archives mean when they do not say.
std::string textFromPacs(const std::string& value);

bool isAscii(const std::string& text);
bool isValidUtf8(const std::string& text);

// The name pattern with every non-ASCII character made a "*" wildcard: what
// an archive matches whatever the byte length of those characters.
std::string wildcardForNonAscii(const std::string& pattern);

// Whether a decoded name matches a DICOM name pattern ("*" any run, "?" one
// character) ignoring letter case, accents, the "^" or space between
// components and a missing trailing "*".
bool nameMatches(const std::string& pattern, const std::string& name);

}  // namespace pacs
