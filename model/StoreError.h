#pragma once
#include <string>

namespace model {

// What went wrong in a store operation, for "Unresolved error %@, %@".
struct StoreError {
  int code = 0;
  std::string message;   // the error
  std::string userInfo;  // its details: path, statement, engine message
  std::string description() const { return message; }
};

}  // namespace model
