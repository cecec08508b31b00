#pragma once
#include <memory>

#include "import/SeriesImporter.h"

namespace model {
class ManagedObjectContext;
}

namespace library {

// How the transfer queue retrieves a series: a C-MOVE into its folder from
// the archive the series was found in, with the upper-level keys that strict
// archives need.
import::SeriesImporter::Retrieval pacsRetrieval(std::weak_ptr<model::ManagedObjectContext> context);

}  // namespace library
