/*
 * Sets one process-wide toolkit flag, using std::call_once so that later or concurrent calls do
 * nothing.
 */
#include "import/ReadingOptions.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <mutex>

namespace import {

void configureReading() {
  static std::once_flag once;
  std::call_once(once, [] { dcmEnableUnknownVRConversion.set(OFTrue); });
}

}  // namespace import
