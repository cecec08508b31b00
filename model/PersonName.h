#pragma once
#include <string>

namespace model {

// A DICOM person name ("MÜLLER^Anna^^Dr", UTF-8) as people write it
// ("MÜLLER, Anna"): the first non-empty component group, family name first,
// then a comma and the given and middle names, prefix and suffix around
// them. The "^" and "=" separators never show. Empty for an empty name.
std::string displayPersonName(const std::string& dicomName);

}  // namespace model
