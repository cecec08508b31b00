#pragma once
#include <atomic>
#include <cstddef>
#include <stop_token>
#include <thread>

namespace import {

// Calls work(i) once for every i below count, on the calling thread and one
// helper thread at once, in no fixed order (header reads: much of the time
// goes to opening and parsing, which both cores can share). Stops handing
// out indices once stop is requested; returns when both threads are done.
// caller(i) runs on the calling thread after each call it made itself.
template <class Work, class Caller>
void forEachOnTwoThreads(std::size_t count, const std::stop_token& stop, const Work& work, const Caller& caller) {
  std::atomic<std::size_t> next{0};
  const auto take = [&](const auto& after) {
    for (std::size_t i = next.fetch_add(1); i < count && !stop.stop_requested(); i = next.fetch_add(1)) {
      work(i);
      after(i);
    }
  };
  const std::jthread helper([&] { take([](std::size_t) {}); });
  take(caller);
}

}  // namespace import
