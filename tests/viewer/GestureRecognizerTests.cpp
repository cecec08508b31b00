/*
 * Drives GestureRecognizer with scripted touch, mouse and tick calls that carry explicit times in
 * seconds, records each emitted event, and checks its type, state, location, translation, scale
 * and tap count. Time moves only through these arguments, so the outcomes do not depend on the
 * clock. A few further tests cover the render view's touch hit box and the screen's autorotation
 * rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "viewer/DetailViewController.h"
#include "viewer/GestureRecognizer.h"
#include "viewer/RenderViewCore.h"

using viewer::GestureEvent;
using viewer::GesturePoint;
using viewer::GestureRecognizer;
using viewer::GestureState;
using viewer::GestureType;
using viewer::MouseButton;

namespace {

// Collects every event the recognizer emits; the callback captures this, so the events land in
// this Recorder's vector.
struct Recorder {
  GestureRecognizer recognizer{[this](const GestureEvent& e) { events.push_back(e); }};
  std::vector<GestureEvent> events;

  // Keeps the recorded events of one gesture type, in their order.
  std::vector<GestureEvent> of(GestureType type) const {
    std::vector<GestureEvent> out;
    for (const auto& e : events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // A quick tap: touch-down at t and a lift 50 ms later at the same point, long before the 0.5 s
  // long-press deadline.
  void tap(GesturePoint p, double t, int id = 1) {
    recognizer.touchBegan(id, p, t);
    recognizer.touchEnded(id, p, t + 0.05);
  }
};

std::vector<GestureState> states(const std::vector<GestureEvent>& events) {
  std::vector<GestureState> out;
  for (const auto& e : events) out.push_back(e.state);
  return out;
}

using S = GestureState;

}  // namespace

// Translations are measured from the touch-down point, not from the previous move: 115,100 gives
// 15,0, then 130,120 gives 30,20, and the lift at 140,120 gives 40,20. Began is reported where the
// threshold is crossed, not at touch-down.
TEST(GestureRecognizer, OneFingerDragPansWithCumulativeTranslationOnceBeyondTheThreshold) {
  Recorder r;
  r.recognizer.touchBegan(1, {100, 100}, 0);
  r.recognizer.touchMoved(1, {105, 100}, 0.05);  // within the threshold: nothing yet
  EXPECT_TRUE(r.events.empty());
  r.recognizer.touchMoved(1, {115, 100}, 0.10);
  r.recognizer.touchMoved(1, {130, 120}, 0.15);
  r.recognizer.touchEnded(1, {140, 120}, 0.20);

  ASSERT_EQ(states(r.events), (std::vector<S>{S::Began, S::Changed, S::Ended}));
  for (const auto& e : r.events) EXPECT_EQ(e.type, GestureType::Pan);
  EXPECT_EQ(r.events[0].location, (GesturePoint{115, 100}));
  EXPECT_EQ(r.events[0].translation, (GesturePoint{15, 0}));
  EXPECT_EQ(r.events[1].translation, (GesturePoint{30, 20}));
  EXPECT_EQ(r.events[2].translation, (GesturePoint{40, 20}));
  EXPECT_EQ(r.events[2].location, (GesturePoint{140, 120}));
  // A long wait after the drag starts no long press.
  r.recognizer.tick(5);
  EXPECT_EQ(r.events.size(), 3u);
}

// Scale is the current finger distance over the distance when the second finger landed (100):
// finger 2 at 300 makes it 200, so scale 2 at the midpoint 200,100; finger 1 at 150 makes it 150,
// so scale 1.5. Lifting a pinch finger ends the pinch with the last scale.
TEST(GestureRecognizer, TwoFingersPinchWithScaleFromTheirDistance) {
  Recorder r;
  r.recognizer.touchBegan(1, {100, 100}, 0);
  r.recognizer.touchBegan(2, {200, 100}, 0.01);
  r.recognizer.touchMoved(2, {300, 100}, 0.05);
  r.recognizer.touchMoved(1, {150, 100}, 0.10);
  r.recognizer.touchBegan(3, {10, 10}, 0.12);  // a third finger is not followed
  r.recognizer.touchMoved(3, {90, 90}, 0.13);
  r.recognizer.touchEnded(1, {150, 100}, 0.15);
  r.recognizer.touchMoved(2, {400, 100}, 0.20);  // the pinch is over
  r.recognizer.touchEnded(2, {400, 100}, 0.25);
  r.recognizer.touchEnded(3, {90, 90}, 0.26);
  // A tick after every finger has lifted adds no event.
  r.recognizer.tick(2);

  ASSERT_EQ(states(r.events), (std::vector<S>{S::Began, S::Changed, S::Ended}));
  for (const auto& e : r.events) EXPECT_EQ(e.type, GestureType::Pinch);
  EXPECT_FLOAT_EQ(r.events[0].scale, 2.0f);
  EXPECT_EQ(r.events[0].location, (GesturePoint{200, 100}));
  EXPECT_FLOAT_EQ(r.events[1].scale, 1.5f);
  EXPECT_FLOAT_EQ(r.events[2].scale, 1.5f);

  // Every finger lifted: a new drag pans again.
  r.events.clear();
  r.recognizer.touchBegan(1, {0, 0}, 3);
  r.recognizer.touchMoved(1, {20, 0}, 3.1);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].type, GestureType::Pan);
}

// Finger 2 lands 100 from finger 1 at 120, so its move to 170 halves the distance to 50 and the
// pinch begins at scale 0.5. The pan is cancelled first and keeps its last translation, 20,0. With
// four events, the pinch sends no Changed before its Ended.
TEST(GestureRecognizer, ASecondFingerTurnsAPanIntoAPinch) {
  Recorder r;
  r.recognizer.touchBegan(1, {100, 100}, 0);
  r.recognizer.touchMoved(1, {120, 100}, 0.1);
  r.recognizer.touchBegan(2, {220, 100}, 0.2);
  r.recognizer.touchMoved(2, {170, 100}, 0.3);
  r.recognizer.touchEnded(2, {170, 100}, 0.4);
  r.recognizer.touchEnded(1, {120, 100}, 0.5);

  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0].type, GestureType::Pan);
  EXPECT_EQ(r.events[1].type, GestureType::Pan);
  EXPECT_EQ(r.events[1].state, S::Cancelled);
  EXPECT_EQ(r.events[1].translation, (GesturePoint{20, 0}));
  EXPECT_EQ(r.events[2].type, GestureType::Pinch);
  EXPECT_EQ(r.events[2].state, S::Began);
  EXPECT_FLOAT_EQ(r.events[2].scale, 0.5f);
  EXPECT_EQ(r.events[3].state, S::Ended);
}

// A second touch-down 0.2 s later and 5,2 away joins the first tap; one 0.6 s later or 100 away
// does not. A late tap starts a fresh count and a reported double tap resets it, so four quick
// taps make two double taps. With one tap required, each tap is reported on its own.
TEST(GestureRecognizer, TapsAreReportedWhenTheRequiredNumberArrivesInTime) {
  struct Case {
    const char* what;
    int required;
    std::vector<std::pair<GesturePoint, double>> taps;  // location, time of touch-down
    std::vector<int> reported;                          // tap counts reported
  };
  const std::vector<Case> cases = {
      {"single tap, one required", 1, {{{50, 50}, 0}}, {1}},
      {"each tap counts when one is required", 1, {{{50, 50}, 0}, {{52, 50}, 0.2}}, {1, 1}},
      {"single tap, two required", 2, {{{50, 50}, 0}}, {}},
      {"double tap", 2, {{{50, 50}, 0}, {{55, 52}, 0.2}}, {2}},
      {"second tap too late", 2, {{{50, 50}, 0}, {{50, 50}, 0.6}}, {}},
      {"second tap too far away", 2, {{{50, 50}, 0}, {{150, 50}, 0.2}}, {}},
      {"late pair then a quick pair", 2, {{{50, 50}, 0}, {{50, 50}, 1}, {{50, 50}, 1.2}}, {2}},
      {"four quick taps are two double taps", 2, {{{50, 50}, 0}, {{50, 50}, 0.2}, {{50, 50}, 0.4}, {{50, 50}, 0.6}},
       {2, 2}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.recognizer.setNumberOfTapsRequired(c.required);
    for (const auto& [p, t] : c.taps) r.tap(p, t);
    std::vector<int> reported;
    for (const auto& e : r.of(GestureType::Tap)) reported.push_back(e.numberOfTaps);
    EXPECT_EQ(reported, c.reported) << c.what;
    // Equal totals show that no pan or long press slipped in among the taps.
    EXPECT_EQ(r.events.size(), c.reported.size()) << c.what << ": nothing but taps";
  }
}

// A 6,4 wobble (about 7.2 points) stays a tap reported at the release point; a 20-point move
// becomes a pan with Began and Ended, and no tap.
TEST(GestureRecognizer, ATapMayWobbleButNotTravel) {
  Recorder r;
  r.recognizer.touchBegan(1, {50, 50}, 0);
  r.recognizer.touchMoved(1, {56, 54}, 0.05);
  r.recognizer.touchEnded(1, {56, 54}, 0.1);
  ASSERT_EQ(r.of(GestureType::Tap).size(), 1u);
  EXPECT_EQ(r.events[0].location, (GesturePoint{56, 54}));

  Recorder travelled;
  travelled.recognizer.touchBegan(1, {50, 50}, 0);
  travelled.recognizer.touchMoved(1, {70, 50}, 0.05);
  travelled.recognizer.touchEnded(1, {70, 50}, 0.1);
  EXPECT_TRUE(travelled.of(GestureType::Tap).empty());
  EXPECT_EQ(travelled.of(GestureType::Pan).size(), 2u);
}

// The deadline is touch-down time plus 0.5 s (10 + 0.5 = 10.5). A tick before it does nothing; the
// tick at it fires Began at the finger's current spot 104,100 and clears the deadline.
TEST(GestureRecognizer, HoldingStillStartsALongPressThatFollowsTheFinger) {
  Recorder r;
  r.recognizer.touchBegan(1, {100, 100}, 10);
  ASSERT_TRUE(r.recognizer.longPressDeadline());
  EXPECT_DOUBLE_EQ(*r.recognizer.longPressDeadline(), 10.5);
  r.recognizer.touchMoved(1, {104, 100}, 10.2);  // small wobble is allowed
  r.recognizer.tick(10.4);
  EXPECT_TRUE(r.events.empty());
  r.recognizer.tick(10.5);
  EXPECT_FALSE(r.recognizer.longPressDeadline());
  r.recognizer.touchMoved(1, {160, 130}, 10.7);  // no pan once the long press runs
  r.recognizer.touchEnded(1, {160, 130}, 10.8);

  ASSERT_EQ(states(r.events), (std::vector<S>{S::Began, S::Changed, S::Ended}));
  for (const auto& e : r.events) EXPECT_EQ(e.type, GestureType::LongPress);
  EXPECT_EQ(r.events[0].location, (GesturePoint{104, 100}));
  EXPECT_EQ(r.events[1].location, (GesturePoint{160, 130}));

  // Without ticks, the next event notices the time that has passed.
  Recorder late;
  late.recognizer.touchBegan(1, {20, 20}, 0);
  // The lift at 0.8 is past the 0.5 deadline, so it first fires the long press and then ends it,
  // and the touch no longer counts as a tap.
  late.recognizer.touchEnded(1, {20, 20}, 0.8);
  EXPECT_EQ(states(late.events), (std::vector<S>{S::Began, S::Ended}));
  EXPECT_TRUE(late.of(GestureType::Tap).empty());

  // Moving away first makes it a pan, never a long press.
  Recorder moved;
  moved.recognizer.touchBegan(1, {20, 20}, 0);
  moved.recognizer.touchMoved(1, {40, 20}, 0.1);
  moved.recognizer.tick(1);
  EXPECT_TRUE(moved.of(GestureType::LongPress).empty());
}

TEST(GestureRecognizer, TheMouseStandsInForTouch) {
  Recorder r;
  // Left drag pans.
  r.recognizer.mousePressed(MouseButton::Left, {10, 10}, false, 0);
  r.recognizer.mouseMoved({40, 10}, 0.1);
  r.recognizer.mouseReleased(MouseButton::Left, {40, 10}, 0.2);
  EXPECT_EQ(states(r.of(GestureType::Pan)), (std::vector<S>{S::Began, S::Ended}));

  // Click and double click tap.
  r.events.clear();
  // Clicks share the touch tap logic: two press-release pairs 0.2 s apart make one double tap.
  r.recognizer.setNumberOfTapsRequired(2);
  r.recognizer.mousePressed(MouseButton::Left, {30, 30}, false, 1);
  r.recognizer.mouseReleased(MouseButton::Left, {30, 30}, 1.05);
  r.recognizer.mousePressed(MouseButton::Left, {30, 30}, false, 1.2);
  r.recognizer.mouseReleased(MouseButton::Left, {30, 30}, 1.25);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].type, GestureType::Tap);
  EXPECT_EQ(r.events[0].numberOfTaps, 2);

  // Ctrl + drag zooms: upwards enlarges.
  r.events.clear();
  // The true flag is Ctrl: a 50-pixel upward drag gives scale exp(0.5), reported at the press
  // point.
  r.recognizer.mousePressed(MouseButton::Left, {50, 100}, true, 2);
  r.recognizer.mouseMoved({50, 50}, 2.1);
  r.recognizer.mouseReleased(MouseButton::Left, {50, 50}, 2.2);
  ASSERT_EQ(states(r.events), (std::vector<S>{S::Began, S::Ended}));
  EXPECT_EQ(r.events[0].type, GestureType::Pinch);
  EXPECT_NEAR(r.events[0].scale, std::exp(0.5f), 1e-5);
  EXPECT_EQ(r.events[0].location, (GesturePoint{50, 100}));

  // The right button is a long press at once.
  r.events.clear();
  // The right button skips the 0.5 s wait: Began comes with the press and Changed with the move.
  r.recognizer.mousePressed(MouseButton::Right, {70, 70}, false, 4);
  r.recognizer.mouseMoved({80, 75}, 4.1);
  r.recognizer.mouseReleased(MouseButton::Right, {80, 75}, 4.2);
  ASSERT_EQ(states(r.events), (std::vector<S>{S::Began, S::Changed, S::Ended}));
  for (const auto& e : r.events) EXPECT_EQ(e.type, GestureType::LongPress);

  // Hovering does nothing.
  r.events.clear();
  // With no button down, mouse moves produce nothing.
  r.recognizer.mouseMoved({0, 0}, 5);
  r.recognizer.mouseMoved({100, 100}, 6);
  EXPECT_TRUE(r.events.empty());
}

// With two pixels per point, distances count in points: 21 pixels is 10.5 points, past the pan
// threshold, and a 50-pixel gap between taps is 25 points, within 30.
TEST(GestureRecognizer, ThresholdsAreLogicalPointsOnADoubleDensityScreen) {
  Recorder r;
  r.recognizer.setPixelsPerPoint(2);
  // 15 pixels is 7.5 points: still a touch that may become a tap.
  r.recognizer.touchBegan(1, {100, 100}, 0);
  r.recognizer.touchMoved(1, {115, 100}, 0.05);
  EXPECT_TRUE(r.of(GestureType::Pan).empty());
  r.recognizer.touchMoved(1, {121, 100}, 0.1);  // beyond 10 points
  EXPECT_EQ(states(r.of(GestureType::Pan)), (std::vector<S>{S::Began}));
  r.recognizer.touchEnded(1, {121, 100}, 0.15);

  // The taps of a double tap may lie 30 points = 60 pixels apart.
  r.events.clear();
  r.recognizer.setNumberOfTapsRequired(2);
  r.recognizer.touchBegan(1, {100, 100}, 1);
  r.recognizer.touchEnded(1, {100, 100}, 1.05);
  r.recognizer.touchBegan(1, {150, 100}, 1.2);
  r.recognizer.touchEnded(1, {150, 100}, 1.25);
  ASSERT_EQ(r.of(GestureType::Tap).size(), 1u);
}

// touchesCancelled ends the running pan with Cancelled and resets touch state, so the next tap is
// recognized on its own.
TEST(GestureRecognizer, CancellingEndsTheRunningGestureAndStartsAfresh) {
  Recorder r;
  r.recognizer.touchBegan(1, {0, 0}, 0);
  r.recognizer.touchMoved(1, {30, 0}, 0.1);
  r.recognizer.touchesCancelled(0.2);
  EXPECT_EQ(states(r.events), (std::vector<S>{S::Began, S::Cancelled}));
  r.events.clear();
  r.tap({5, 5}, 1);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].type, GestureType::Tap);
}

// A reference point hits when it lies in [touch-30, touch+30) on each axis: 70 and 129.9 hit, 130
// and 69.9 miss.
TEST(RenderViewHitBox, IsSixtyBySixtyWithLeftAndTopEdgesIncluded) {
  struct Case {
    render::Point touch, ref;
    bool hit;
  };
  const std::vector<Case> cases = {
      {{100, 100}, {100, 100}, true},   {{100, 100}, {70, 70}, true},     {{100, 100}, {129.9f, 129.9f}, true},
      {{100, 100}, {130, 100}, false},  {{100, 100}, {100, 130}, false},  {{100, 100}, {69.9f, 100}, false},
      {{100, 100}, {100, 69.9f}, false}, {{100, 100}, {129, 71}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viewer::RenderViewCore::isPointTouched(c.touch, c.ref), c.hit)
        << c.ref.x << "," << c.ref.y << " around " << c.touch.x << "," << c.touch.y;
  }
}

// Phones refuse only portrait upside down; tablets accept all four orientations.
TEST(ViewerScreen, APhoneDoesNotTurnUpsideDownATabletTurnsEveryWay) {
  using O = viewer::InterfaceOrientation;
  using viewer::DetailViewController;
  for (O o : {O::Portrait, O::LandscapeLeft, O::LandscapeRight}) {
    EXPECT_TRUE(DetailViewController::shouldAutorotateToInterfaceOrientation(o, platform::Idiom::Phone));
  }
  EXPECT_FALSE(DetailViewController::shouldAutorotateToInterfaceOrientation(O::PortraitUpsideDown, platform::Idiom::Phone));
  for (O o : {O::Portrait, O::PortraitUpsideDown, O::LandscapeLeft, O::LandscapeRight}) {
    EXPECT_TRUE(DetailViewController::shouldAutorotateToInterfaceOrientation(o, platform::Idiom::Tablet));
  }
}
