#pragma once
#include <string>

namespace import {

// Whether two DICOM files hold the same pixel data, value for value (both
// files are read whole: for the rare files that repeat an image's UID).
// False when either cannot be read or has no pixel data.
bool haveSamePixels(const std::string& a, const std::string& b);

}  // namespace import
