#pragma once
#include <string>
#include <utility>

namespace platform {

// What kind of failure an operation met; callers branch on it, people read
// the message.
enum class OutcomeKind {
  Success,
  Network,    // no connection, the peer went away, the association was rejected
  Refused,    // the peer answered but refused the request
  Timeout,    // the peer stopped answering within the time limit
  Disk,       // a file could not be created, written or read
  Cancelled,  // the user stopped the operation
  BadData,    // the data received or read is unusable
  Failed,     // anything else
};

// The outcome of a network, import or file operation: success, or a failure
// of a kind with a short message for a person ("Could not connect to PACS at
// 127.0.0.1:4242"). An outcome that nobody looks at is a failure that
// nobody hears of: the compiler warns when one is dropped.
struct [[nodiscard]] Outcome {
  OutcomeKind kind = OutcomeKind::Success;
  std::string message;

  static Outcome success() { return {}; }
  static Outcome failure(std::string message) { return {OutcomeKind::Failed, std::move(message)}; }
  static Outcome failure(OutcomeKind kind, std::string message) { return {kind, std::move(message)}; }
  bool ok() const { return kind == OutcomeKind::Success; }
  explicit operator bool() const { return ok(); }
};

}  // namespace platform
