#pragma once
#include <string>
#include <utility>

#include "platform/Outcome.h"

namespace model {

// What went wrong in a store operation, for "Unresolved error %@, %@".
struct StoreError {
  int code = 0;
  std::string message;   // the error
  std::string userInfo;  // its details: path, statement, engine message
  std::string description() const { return message; }
};

// The outcome of a store operation: success, or a failure (kind Disk) whose
// message is the error's, with the error's details for the log.
struct StoreOutcome : platform::Outcome {
  StoreError error;

  static StoreOutcome success() { return {}; }
  static StoreOutcome failure(StoreError error) {
    StoreOutcome outcome;
    outcome.kind = platform::OutcomeKind::Disk;
    outcome.message = error.message;
    outcome.error = std::move(error);
    return outcome;
  }
};

// A value a store operation made, with its outcome (no value on failure).
template <typename T>
struct StoreResult {
  T value;
  StoreOutcome outcome;
};

}  // namespace model
