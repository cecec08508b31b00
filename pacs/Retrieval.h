#pragma once
// What a retrieval is asked to do and what it brings back.
#include <optional>
#include <set>
#include <string>

#include "pacs/Outcome.h"
// The rules every retrieved object meets, whatever brought it.
#include "pacs/StorageRules.h"

namespace pacs {

// How images come from the PACS: C-MOVE to our own listener, C-GET on the
// association we opened, or C-GET when the PACS accepts it and C-MOVE
// otherwise. Setting "RetrieveMethod": "C-MOVE", "C-GET", "Automatic".
enum class RetrieveMethod { Move, Get, Automatic };

std::optional<RetrieveMethod> retrieveMethodNamed(const std::string& name);
const char* settingNameOf(RetrieveMethod method);

struct [[nodiscard]] RetrievalResult {
  Outcome outcome;
  // Names of the files written into the folder.
  std::set<std::string> receivedFiles;
  // Objects that arrived without being asked for (another study, series or
  // image, a forged or second copy, a bad UID, a kind we do not take):
  // refused and never written.
  int refused = 0;
  // The method that ran (Automatic resolves to one of the other two).
  RetrieveMethod method = RetrieveMethod::Move;
  // Whether the PACS accepted the association (nothing reached it otherwise).
  bool associated = false;
};

}  // namespace pacs
