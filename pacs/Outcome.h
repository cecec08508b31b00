#pragma once
#include <string>

namespace pacs {

// The outcome of a network or import operation: success, or a failure with a
// short message for a person ("Could not connect to PACS at 127.0.0.1:4242").
// Operations keep their own return values; callers read this to learn why.
struct Outcome {
  bool ok = true;
  std::string message;

  static Outcome success() { return {}; }
  static Outcome failure(std::string message) { return {false, std::move(message)}; }
  explicit operator bool() const { return ok; }
};

}  // namespace pacs
