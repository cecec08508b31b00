#pragma once
#include <string>
#include <vector>

#include "tools/seriesgen/SeriesGenerator.h"

namespace tools {

// The two demonstration series: synthetic CT phantoms of a head (157 axial
// images) and a lumbar spine (80), 512 x 512, with Hounsfield values of air,
// fat, soft tissue, brain, CSF and bone (cortical shell over cancellous).
struct DemoSet {
  std::string baseName;  // resource base name: "" or "spine"
  SyntheticSeriesRecipe recipe;
};

std::vector<DemoSet> demoSets();

// Writes both sets into dir as "%03d.dcm" and "spine%03d.dcm".
void writeDemoData(const std::string& dir);

}  // namespace tools
