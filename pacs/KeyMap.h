#pragma once
#include <map>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofstring.h>

namespace pacs {

// Query keys or the attributes of one response: tag -> value as text, in the
// toolkit's tag order (group, then element). An empty value in a query asks
// for the attribute to be returned.
using KeyMap = std::map<DcmTagKey, OFString>;

}  // namespace pacs
