#include "tests/pacs/PacsTestSupport.h"

#include <algorithm>
#include <filesystem>


namespace pacstest {

void configureFor(const testsupport::PacsServer& server, unsigned int listenerPort, int queryModel, int dimseTimeout) {
  testsupport::configureSettingsFor(server, listenerPort, queryModel, dimseTimeout);
}

std::vector<std::string> writeSeries(const tools::SyntheticSeriesRecipe& recipe, const std::string& root) {
  static int counter = 0;
  const std::string dir = root + "/series" + std::to_string(counter++);
  return tools::writeSyntheticSeries(recipe, dir);
}

std::vector<std::string> fileNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pacstest
