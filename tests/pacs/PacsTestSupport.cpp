/*
 * Forwards server settings to the shared support code and writes each synthetic series into its
 * own subfolder.
 */
#include "tests/pacs/PacsTestSupport.h"

#include <algorithm>
#include <filesystem>


namespace pacstest {

void configureFor(const testsupport::PacsServer& server, unsigned int listenerPort, int queryModel, int dimseTimeout) {
  testsupport::configureSettingsFor(server, listenerPort, queryModel, dimseTimeout);
}

std::vector<std::string> writeSeries(const tools::SyntheticSeriesRecipe& recipe, const std::string& root) {
  // The counter is shared across the whole process, so repeated calls give series0, series1 and so
  // on, even under the same root.
  static int counter = 0;
  const std::string dir = root + "/series" + std::to_string(counter++);
  return tools::writeSyntheticSeries(recipe, dir);
}

}  // namespace pacstest
