#pragma once
#include <cstdint>
#include <optional>
#include <string>

class DcmItem;

namespace import {

// How a maker writes a private value (an implicit file leaves its type
// unknown to the toolkit, so the bytes are read as this).
enum class PrivateForm { Text, UInt16, Float32, Float64 };

// A private value as text (numbers separated by backslashes): element
// 0xEE of the block that creator reserved in group. Nothing when no block of
// that creator holds it.
std::optional<std::string> privateValue(DcmItem& item, std::uint16_t group, const char* creator, std::uint16_t element,
                                        PrivateForm form);

}  // namespace import
