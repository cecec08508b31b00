#pragma once
#include <csignal>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace platform {

// Turns termination signals (Ctrl+C, a desktop logging out) into a call on a
// thread of its own: a signal handler itself may do next to nothing. The
// first signal of a kind is handed over; a second one of the same kind ends
// the process the usual way, so a stuck program can still be stopped. One
// instance at a time; the previous handlers come back when it goes.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int signal)> onSignal,
                              std::initializer_list<int> kinds = {SIGINT, SIGTERM, SIGHUP});
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void watch();

  std::function<void(int)> onSignal_;
  std::vector<std::pair<int, struct sigaction>> previous_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;  // joined by the destructor
};

}  // namespace platform
