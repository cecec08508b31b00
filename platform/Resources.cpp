/*
 * Searches the resource directories in order, the environment override first. Within each
 * directory it looks in the directory itself, then in its immediate subdirectories, and returns
 * the first regular file with the requested name. type is appended as an extension only when
 * non-empty.
 */
#include "platform/Resources.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace platform {

std::vector<std::string> resourceDirectories() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("TAVRIN_RESOURCES"); env && *env) dirs.emplace_back(env);
  dirs.emplace_back(TAVRIN_RESOURCE_DIR);
  dirs.emplace_back(TAVRIN_SOURCE_RESOURCE_DIR);
  return dirs;
}

std::optional<std::string> pathForResource(const std::string& name, const std::string& type) {
  const std::string file = type.empty() ? name : name + "." + type;
  std::error_code ec;
  for (const auto& dir : resourceDirectories()) {
    if (const fs::path p = fs::path(dir) / file; fs::is_regular_file(p, ec)) return p.string();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      if (const fs::path p = it->path() / file; fs::is_regular_file(p, ec)) return p.string();
    }
  }
  return std::nullopt;
}

}  // namespace platform
