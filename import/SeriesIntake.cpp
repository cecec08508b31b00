/*
 * Decides from its progress counter whether a series' import has finished.
 */
#include "import/SeriesIntake.h"

#include "model/Series.h"

namespace import {

bool SeriesIntake::isComplete(const model::Series& series) {
  // Missing progress counts as 0, so the series is complete only once progress reaches four times
  // the image count.
  return series.downloadProgress().value_or(0) >= 4 * series.imageCount();
}

}  // namespace import
