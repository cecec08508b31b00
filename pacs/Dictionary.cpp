/*
 * Rebuilds DCMDICTPATH from the toolkit's compiled-in default list without the private dictionary,
 * leaving any DCMDICTPATH already set untouched; does nothing when the build lacks either setting.
 */
#include "pacs/Dictionary.h"

#include <dcmtk/config/osconfig.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace pacs {

void useStandardDictionaries() {
#if defined(DCM_DICT_DEFAULT_PATH) && defined(DCM_DICT_USE_DCMDICTPATH)
  if (std::getenv("DCMDICTPATH")) return;
  std::stringstream defaults(DCM_DICT_DEFAULT_PATH);
  std::string kept;
  for (std::string entry; std::getline(defaults, entry, ENVIRONMENT_PATH_SEPARATOR);) {
    // Empty entries, for example from doubled separators, are dropped along with any path ending
    // in /private.dic.
    if (entry.empty() || entry.ends_with("/private.dic")) continue;
    kept += (kept.empty() ? "" : std::string(1, ENVIRONMENT_PATH_SEPARATOR)) + entry;
  }
  if (!kept.empty()) setenv("DCMDICTPATH", kept.c_str(), 0);
#endif
}

}  // namespace pacs
