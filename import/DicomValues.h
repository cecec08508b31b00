#pragma once
#include <optional>
#include <string>
#include <vector>

class DcmItem;
class DcmTagKey;

namespace import {

// A DICOM decimal text read as a number: leading blanks skipped, the number
// ends at the first character that cannot continue it, and a text that does
// not start with a number gives 0. Independent of the process locale.
double decimalValue(const std::string& text);

// A DICOM decimal text that must be a finite number as a whole (blanks
// around it allowed): "0.5", " -3e2 "; nothing for "", "abc", "inf", "1x".
std::optional<double> strictDecimal(const std::string& text);

// Exactly count finite decimals separated by backslashes, or nothing.
std::optional<std::vector<double>> strictDecimals(const std::string& text, std::size_t count);

// The values of a multi-valued text, split at the backslash.
std::vector<std::string> splitValues(const std::string& text);

// Whether text may be the modality part of a file name: the characters of
// the DICOM code string (upper-case letters, digits, underscore, space).
bool isValidModality(const std::string& text);

// An element's whole text (every value, backslashes kept); nothing when the
// element is missing or unreadable.
std::optional<std::string> textOf(DcmItem& item, const DcmTagKey& tag);

}  // namespace import

namespace import {

// Loads the toolkit's data dictionary (a text file it parses on first use,
// some 20 ms) now, so that a caller can have it done on a thread of its own
// while it does other work. Safe from any thread, more than once.
void loadDataDictionary();

}  // namespace import
