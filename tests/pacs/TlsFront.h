#pragma once
// https in front of a plain web port on loopback: Debian's Orthanc stops
// (segmentation fault) on its first https request, so the tests put TLS in
// front of its plain port themselves. Served by the event loop of the thread
// that made it (the web client runs one while it waits).
#include <memory>
#include <string>

#include "tests/support/PacsServers.h"

namespace pacstest {

class TlsFront {
 public:
  TlsFront(unsigned int backendPort, const testsupport::TlsFiles& server);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  unsigned int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pacstest
