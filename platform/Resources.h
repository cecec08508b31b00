#pragma once
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Application resources by name and type ("Shader", "vsh"): looked up in
// TAVRIN_RESOURCES (if set), the build's generated resources and the
// source tree's resources folder, each with its direct subfolders.
std::optional<std::string> pathForResource(const std::string& name, const std::string& type);
std::vector<std::string> resourceDirectories();

}  // namespace platform
