#pragma once
// Shared pieces of the PACS tests: settings for a server, synthetic series.
#include <string>
#include <vector>

#include "tests/support/PacsServers.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace pacstest {

// Points the settings at the server, with our listener on listenerPort.
void configureFor(const testsupport::PacsServer& server, unsigned int listenerPort, int queryModel = 0,
                  int dimseTimeout = 10);

// Writes the series into a fresh folder below root; the file paths.
std::vector<std::string> writeSeries(const tools::SyntheticSeriesRecipe& recipe, const std::string& root);

using testsupport::fileNames;

}  // namespace pacstest
