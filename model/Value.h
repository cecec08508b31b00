#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/Image.h"

namespace model {

using Date = std::chrono::system_clock::time_point;

// One attribute value of a record; monostate means absent.
using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string, Date, platform::Image>;

enum class AttributeType { Integer32, Integer64, Float, Boolean, String, Date, Transformable };

}  // namespace model
