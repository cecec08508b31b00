#pragma once
// Playing a stack as a film: the rate and the frame after a frame. Plain
// values; the screen's timer calls the render view's advanceCine.
#include <algorithm>

namespace viewer {

class CineRate {
 public:
  static constexpr int kMinimum = 1;   // frames per second
  static constexpr int kMaximum = 30;
  static constexpr int kDefault = 10;

  int framesPerSecond() const { return fps_; }
  void setFramesPerSecond(int fps) { fps_ = std::clamp(fps, kMinimum, kMaximum); }
  // Milliseconds between frames, rounded to the nearest.
  int intervalMs() const { return (1000 + fps_ / 2) / fps_; }

 private:
  int fps_ = kDefault;
};

// The slice after `index` in a stack of `count`, the first after the last.
inline int nextCineSlice(int index, int count) { return count > 0 ? (std::clamp(index, 0, count - 1) + 1) % count : 0; }

}  // namespace viewer
