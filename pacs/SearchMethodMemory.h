#pragma once
#include <optional>
#include <string>

namespace pacs {

// How a patient search asks a PACS for series: one series-level query by the
// patient's keys (relational), or patient/study, series and image levels one
// after the other (hierarchical), for archives that keep to the hierarchy.
enum class SearchMethod { Relational, Hierarchical };

// One PACS as the search tells them apart.
struct PacsIdentity {
  std::string host;
  unsigned int port = 0;
  std::string aeTitle;
};

// Which search method each PACS answers, kept in the settings under
// "PacsSearchMethods" so that it outlives the run. Thread-safe.
class SearchMethodMemory {
 public:
  static std::optional<SearchMethod> methodFor(const PacsIdentity& pacs);
  static void remember(const PacsIdentity& pacs, SearchMethod method);
  static void forget(const PacsIdentity& pacs);
};

}  // namespace pacs
