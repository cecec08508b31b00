#pragma once
// Our own recogniser for the render view's four gestures. Qt's recognisers
// have no one-finger pan or double tap and need real waiting for a long
// press, so this one is plain C++ fed with timestamped touch and mouse
// events (times in seconds on one monotonic clock) plus tick(now) for
// the long press; it reports pans, pinches, taps and long presses through a
// handler, the way the platform's recognisers call their targets.
//
// Touch: one finger dragged beyond kMoveThreshold pans; two fingers pinch;
// press and release without moving taps; held still for kLongPressDuration
// it is a long press that follows the finger until it lifts.
// Desktop: the left button acts as one finger; Ctrl with the left button
// drags a zoom (a pinch); the right button is a long press at once. The
// wheel is no gesture: the render view pages slices with it.
#include <functional>
#include <optional>
#include <vector>

namespace viewer {

struct GesturePoint {
  float x = 0, y = 0;
  friend bool operator==(const GesturePoint&, const GesturePoint&) = default;
};

enum class GestureType { Pan, Pinch, Tap, LongPress };
// Pans, pinches and long presses run Began, Changed..., Ended (or Cancelled
// when taken over or aborted); a tap is reported once, as Recognized.
enum class GestureState { Began, Changed, Ended, Cancelled, Recognized };

struct GestureEvent {
  GestureType type = GestureType::Tap;
  GestureState state = GestureState::Recognized;
  GesturePoint location;     // in the view
  GesturePoint translation;  // pan: cumulative since the finger went down
  float scale = 1;           // pinch: finger distance / distance at its start
  int numberOfTaps = 0;      // tap
  double time = 0;
};

enum class MouseButton { Left, Right, Other };

class GestureRecognizer {
 public:
  // Sizes are in logical points; events arrive in drawable pixels, so they
  // are scaled by setPixelsPerPoint (2 on a 2x screen).
  static constexpr float kMoveThreshold = 10;      // points before a touch becomes a pan
  static constexpr double kLongPressDuration = 0.5;  // seconds held still
  static constexpr double kTapInterval = 0.35;     // seconds between the taps of a multi-tap
  static constexpr float kTapSlop = 30;            // points between the taps of a multi-tap
  static constexpr float kZoomDragPerPoint = 0.01f;  // Ctrl-drag: zoom e^(0.01) per point upwards

  using Handler = std::function<void(const GestureEvent&)>;
  explicit GestureRecognizer(Handler handler = {});
  void setHandler(Handler handler) { handler_ = std::move(handler); }

  // Taps needed before a tap is reported (1 or more).
  void setNumberOfTapsRequired(int taps) { tapsRequired_ = taps < 1 ? 1 : taps; }
  int numberOfTapsRequired() const { return tapsRequired_; }

  void setPixelsPerPoint(float ratio) { pixelsPerPoint_ = ratio > 0 ? ratio : 1; }
  float pixelsPerPoint() const { return pixelsPerPoint_; }

  void touchBegan(int id, GesturePoint p, double time);
  void touchMoved(int id, GesturePoint p, double time);
  void touchEnded(int id, GesturePoint p, double time);
  void touchesCancelled(double time);

  void mousePressed(MouseButton button, GesturePoint p, bool zoomModifier, double time);
  void mouseMoved(GesturePoint p, double time);
  void mouseReleased(MouseButton button, GesturePoint p, double time);

  // Advances the clock: a finger held still long enough starts a long press.
  void tick(double time);
  // When tick() must run next for a pending long press; none when idle.
  std::optional<double> longPressDeadline() const;

 private:
  enum class Phase { Idle, Possible, Panning, LongPressing, PinchPossible, Pinching, MouseZooming, Blocked };
  struct Contact {
    int id = 0;
    GesturePoint start;
    GesturePoint current;
  };
  static constexpr int kMouseId = -1;

  void report(GestureType type, GestureState state, GesturePoint location, double time, GesturePoint translation = {},
            float scale = 1, int taps = 0);
  Contact* contact(int id);
  float pinchDistance() const;
  GesturePoint pinchCentre() const;
  void releaseFinger(int id);

  Handler handler_;
  int tapsRequired_ = 1;
  float pixelsPerPoint_ = 1;
  Phase phase_ = Phase::Idle;
  std::vector<Contact> contacts_;  // the one or two fingers the gesture follows
  std::vector<int> down_;          // every finger currently down
  double downTime_ = 0;
  float pinchStartDistance_ = 1;
  float lastScale_ = 1;
  // Multi-tap sequence.
  int tapCount_ = 0;
  double lastTapTime_ = 0;
  GesturePoint lastTapLocation_;
  bool rightButtonPress_ = false;
  bool mouseZoomStarted_ = false;
};

}  // namespace viewer
