/*
 * Relays termination signals through a self-pipe. The handler writes the signal number as one byte
 * to a pipe whose write end sits in a global atomic, and a watcher thread reads those bytes and
 * calls the callback outside signal context. The destructor restores the old handlers, writes a
 * stop byte to end the watcher, joins it and closes the pipe.
 */
#include "platform/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

std::atomic<int> signalPipe{-1};
constexpr unsigned char kStopWatching = 0xff;

void onSignal(int signal) {
  // errno is saved and restored so that the interrupted code does not see a value changed by
  // write.
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  // The next one of this kind ends the process as if we had not been here.
  std::signal(signal, SIG_DFL);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignalCall, std::initializer_list<int> kinds)
    : onSignal_(std::move(onSignalCall)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  signalPipe.store(pipe_[1]);
  for (const int s : kinds) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted elsewhere resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(s, &action, &old) == 0) previous_.emplace_back(s, old);
  }
  watcher_ = std::thread([this] { watch(); });
}

TerminationSignals::~TerminationSignals() {
  for (const auto& [s, old] : previous_) ::sigaction(s, &old, nullptr);
  if (pipe_[1] >= 0) {
    const unsigned char stop = kStopWatching;
    [[maybe_unused]] const auto written = ::write(pipe_[1], &stop, 1);
  }
  if (watcher_.joinable()) watcher_.join();
  signalPipe.store(-1);
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void TerminationSignals::watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStopWatching) return;
    if (onSignal_) onSignal_(byte);
  }
}

}  // namespace platform
