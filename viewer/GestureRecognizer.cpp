/*
 * Turns timed touch and mouse input into tap, pan, long-press and pinch events sent to one
 * handler. A phase field drives the recognition: Idle, then Possible after the first finger, then
 * Panning, LongPressing, PinchPossible and Pinching, or MouseZooming. After a gesture ends the
 * phase is Blocked until every finger in down_ lifts. contacts_ holds at most the two followed
 * fingers, with their start and current points, while down_ lists every pressed finger. The mouse
 * reuses the touch path under kMouseId, except for a zoom-modifier left drag and a right-button
 * long press. Long presses are noticed only in tick, so the owner must also call it at
 * longPressDeadline.
 */
#include "viewer/GestureRecognizer.h"

#include <algorithm>
#include <cmath>

namespace viewer {

namespace {

float distance(GesturePoint a, GesturePoint b) { return std::hypot(a.x - b.x, a.y - b.y); }
GesturePoint minus(GesturePoint a, GesturePoint b) { return {a.x - b.x, a.y - b.y}; }

}  // namespace

GestureRecognizer::GestureRecognizer(Handler handler) : handler_(std::move(handler)) {}

// Without a handler nothing is built or sent.
void GestureRecognizer::report(GestureType type, GestureState state, GesturePoint location, double time,
                             GesturePoint translation, float scale, int taps) {
  if (!handler_) return;
  GestureEvent e;
  e.type = type;
  e.state = state;
  e.location = location;
  e.translation = translation;
  e.scale = scale;
  e.numberOfTaps = taps;
  e.time = time;
  handler_(e);
}

// The returned pointer points into contacts_ and is invalid once contacts_ is reassigned, cleared
// or grows.
GestureRecognizer::Contact* GestureRecognizer::contact(int id) {
  const auto it = std::find_if(contacts_.begin(), contacts_.end(), [id](const Contact& c) { return c.id == id; });
  return it == contacts_.end() ? nullptr : &*it;
}

// Zero with fewer than two contacts.
float GestureRecognizer::pinchDistance() const {
  return contacts_.size() < 2 ? 0.f : distance(contacts_[0].current, contacts_[1].current);
}

// Midpoint of the two fingers; one contact gives its own point, none gives a default point.
GesturePoint GestureRecognizer::pinchCentre() const {
  if (contacts_.size() < 2) return contacts_.empty() ? GesturePoint{} : contacts_[0].current;
  return {(contacts_[0].current.x + contacts_[1].current.x) / 2, (contacts_[0].current.y + contacts_[1].current.y) / 2};
}

// Also clears contacts_ for fingers that were never followed, but only once down_ is empty.
void GestureRecognizer::releaseFinger(int id) {
  down_.erase(std::remove(down_.begin(), down_.end(), id), down_.end());
  if (down_.empty()) {
    // A gesture that was taken over or finished waits for every finger to
    // lift before the next one can start.
    contacts_.clear();
    phase_ = Phase::Idle;
  }
}

void GestureRecognizer::touchBegan(int id, GesturePoint p, double time) {
  tick(time);
  // A repeated begin for a finger already down is ignored.
  if (std::find(down_.begin(), down_.end(), id) != down_.end()) return;
  down_.push_back(id);
  switch (phase_) {
    case Phase::Idle:
      contacts_ = {Contact{id, p, p}};
      downTime_ = time;
      phase_ = Phase::Possible;
      // A new press continues the tap sequence only within kTapInterval seconds and kTapSlop
      // points of the last tap, with points scaled to pixels by pixelsPerPoint_.
      if (tapCount_ > 0 && (time - lastTapTime_ > kTapInterval || distance(p, lastTapLocation_) > kTapSlop * pixelsPerPoint_)) {
        tapCount_ = 0;
      }
      return;
    case Phase::Panning: {
      // The pan takes at most one finger: a second one turns it into a pinch.
      const Contact& first = contacts_[0];
      report(GestureType::Pan, GestureState::Cancelled, first.current, time, minus(first.current, first.start));
      [[fallthrough]];
    }
    case Phase::Possible:
      contacts_.push_back(Contact{id, p, p});
      // Clamped at 1 so the scale in touchMoved never divides by zero.
      pinchStartDistance_ = std::max(pinchDistance(), 1.f);
      lastScale_ = 1;
      // A second finger ends any tap sequence.
      tapCount_ = 0;
      phase_ = Phase::PinchPossible;
      return;
    default:
      // Further fingers are recorded in down_ only, so they must also lift before the recogniser
      // returns to Idle.
      return;  // further fingers are not followed
  }
}

void GestureRecognizer::touchMoved(int id, GesturePoint p, double time) {
  tick(time);
  Contact* c = contact(id);
  if (!c) return;
  c->current = p;
  switch (phase_) {
    case Phase::Possible:
      // The reported translation counts from the start point, not from where the threshold was
      // crossed.
      if (distance(c->start, p) > kMoveThreshold * pixelsPerPoint_) {
        phase_ = Phase::Panning;
        tapCount_ = 0;
        report(GestureType::Pan, GestureState::Began, p, time, minus(p, c->start));
      }
      return;
    case Phase::Panning:
      report(GestureType::Pan, GestureState::Changed, p, time, minus(p, c->start));
      return;
    case Phase::LongPressing:
      report(GestureType::LongPress, GestureState::Changed, p, time);
      return;
    case Phase::PinchPossible:
    case Phase::Pinching: {
      // Fingers starting 100 px apart and moving to 150 px give 1.5. Began is sent at the first
      // scale that differs from 1.
      const float scale = std::max(pinchDistance(), 1.f) / pinchStartDistance_;
      if (phase_ == Phase::PinchPossible && scale == 1.f) return;
      const GestureState state = phase_ == Phase::PinchPossible ? GestureState::Began : GestureState::Changed;
      phase_ = Phase::Pinching;
      lastScale_ = scale;
      report(GestureType::Pinch, state, pinchCentre(), time, {}, scale);
      return;
    }
    default:
      return;
  }
}

void GestureRecognizer::touchEnded(int id, GesturePoint p, double time) {
  tick(time);
  if (Contact* c = contact(id)) {
    c->current = p;
    switch (phase_) {
      case Phase::Possible:
        // With tapsRequired_ at 2, the first release only counts; a second release within the
        // interval and slop reports one Tap with 2 taps.
        ++tapCount_;
        lastTapTime_ = time;
        lastTapLocation_ = p;
        if (tapCount_ >= tapsRequired_) {
          const int taps = tapCount_;
          tapCount_ = 0;
          report(GestureType::Tap, GestureState::Recognized, p, time, {}, 1, taps);
        }
        // Blocked until all fingers lift, so a remaining finger cannot start a new gesture.
        phase_ = Phase::Blocked;
        break;
      case Phase::Panning:
        report(GestureType::Pan, GestureState::Ended, p, time, minus(p, c->start));
        phase_ = Phase::Blocked;
        break;
      case Phase::LongPressing:
        report(GestureType::LongPress, GestureState::Ended, p, time);
        phase_ = Phase::Blocked;
        break;
      case Phase::Pinching:
        report(GestureType::Pinch, GestureState::Ended, pinchCentre(), time, {}, lastScale_);
        phase_ = Phase::Blocked;
        break;
      // A pinch that never changed scale ends without any event.
      case Phase::PinchPossible:
        phase_ = Phase::Blocked;
        break;
      default:
        break;
    }
  }
  // Runs even for fingers outside contacts_, keeping down_ in step with the fingers actually
  // pressed.
  releaseFinger(id);
}

void GestureRecognizer::touchesCancelled(double time) {
  if (!contacts_.empty()) {
    const Contact& first = contacts_[0];
    switch (phase_) {
      case Phase::Panning:
        report(GestureType::Pan, GestureState::Cancelled, first.current, time, minus(first.current, first.start));
        break;
      case Phase::LongPressing:
        report(GestureType::LongPress, GestureState::Cancelled, first.current, time);
        break;
      case Phase::Pinching:
        report(GestureType::Pinch, GestureState::Cancelled, pinchCentre(), time, {}, lastScale_);
        break;
      case Phase::MouseZooming:
        // A drag zoom is reported as cancelled only if it had begun.
        if (mouseZoomStarted_) report(GestureType::Pinch, GestureState::Cancelled, first.start, time, {}, lastScale_);
        break;
      default:
        break;
    }
  }
  contacts_.clear();
  down_.clear();
  tapCount_ = 0;
  rightButtonPress_ = false;
  mouseZoomStarted_ = false;
  phase_ = Phase::Idle;
}

void GestureRecognizer::mousePressed(MouseButton button, GesturePoint p, bool zoomModifier, double time) {
  tick(time);
  // A press during any other gesture, such as a second button while dragging, is ignored.
  if (phase_ != Phase::Idle) return;  // one gesture at a time
  switch (button) {
    case MouseButton::Left:
      if (!zoomModifier) {
        touchBegan(kMouseId, p, time);
        return;
      }
      contacts_ = {Contact{kMouseId, p, p}};
      down_ = {kMouseId};
      lastScale_ = 1;
      mouseZoomStarted_ = false;
      tapCount_ = 0;
      phase_ = Phase::MouseZooming;
      return;
    case MouseButton::Right:
      contacts_ = {Contact{kMouseId, p, p}};
      down_ = {kMouseId};
      rightButtonPress_ = true;
      tapCount_ = 0;
      // A right press begins the long press at once, without waiting for kLongPressDuration.
      phase_ = Phase::LongPressing;
      report(GestureType::LongPress, GestureState::Began, p, time);
      return;
    case MouseButton::Other:
      return;
  }
}

void GestureRecognizer::mouseMoved(GesturePoint p, double time) {
  // A move with no button down still runs tick, so a touch long press is not delayed by hovering.
  if (std::find(down_.begin(), down_.end(), kMouseId) == down_.end()) {
    tick(time);
    return;  // hovering
  }
  if (phase_ != Phase::MouseZooming) {
    touchMoved(kMouseId, p, time);
    return;
  }
  Contact& c = contacts_[0];
  c.current = p;
  // The scale grows exponentially with the upward drag and is anchored at the press point.
  // Returning to the start row gives exp(0) = 1.
  lastScale_ = std::exp((c.start.y - p.y) * kZoomDragPerPoint);
  const GestureState state = mouseZoomStarted_ ? GestureState::Changed : GestureState::Began;
  mouseZoomStarted_ = true;
  report(GestureType::Pinch, state, c.start, time, {}, lastScale_);
}

void GestureRecognizer::mouseReleased(MouseButton button, GesturePoint p, double time) {
  if (std::find(down_.begin(), down_.end(), kMouseId) == down_.end()) return;
  if (phase_ == Phase::MouseZooming) {
    // Other buttons released during a zoom are ignored; only the left release ends it.
    if (button != MouseButton::Left) return;
    if (mouseZoomStarted_) report(GestureType::Pinch, GestureState::Ended, contacts_[0].start, time, {}, lastScale_);
    mouseZoomStarted_ = false;
    releaseFinger(kMouseId);
  } else if (rightButtonPress_) {
    if (button != MouseButton::Right) return;
    rightButtonPress_ = false;
    report(GestureType::LongPress, GestureState::Ended, p, time);
    releaseFinger(kMouseId);
  } else if (button == MouseButton::Left) {
    touchEnded(kMouseId, p, time);
  }
}

// Fires once per press: after the switch to LongPressing the phase is no longer Possible.
void GestureRecognizer::tick(double time) {
  if (phase_ != Phase::Possible || time - downTime_ < kLongPressDuration) return;
  phase_ = Phase::LongPressing;
  tapCount_ = 0;
  report(GestureType::LongPress, GestureState::Began, contacts_[0].current, time);
}

// There is a deadline only while a single press may still become a long press.
std::optional<double> GestureRecognizer::longPressDeadline() const {
  if (phase_ != Phase::Possible) return std::nullopt;
  return downTime_ + kLongPressDuration;
}

}  // namespace viewer
