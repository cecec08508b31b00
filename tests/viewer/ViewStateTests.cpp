// One series in several views, without a window: which view writes the
// series' stored state, and what the other views keep of their own as
// views come to the series, leave it and come back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/Series.h"
#include "model/ViewerState.h"
#include "viewer/ViewStateSink.h"

using viewer::assignStoredStates;
using viewer::ViewStateSink;

namespace {

std::shared_ptr<model::Series> seriesWithStoredState(const std::string& uid) {
  auto series = model::Series::create();
  series->setSeriesInstanceUID(uid);
  auto state = model::ViewerState::create(nullptr);
  state->setWindowCenter(40.0f);
  state->setWindowWidth(400.0f);
  state->setWindowChosenByUser(true);
  state->setScale(3.0f);
  state->setPan(model::Direction::Axial, 16, 12);
  state->setSliceIndex(model::Direction::Axial, 8);
  series->setViewerState(state);
  return series;
}

// A view in the layout's order given a series, as the layout does it: the
// view names it, then the stored states are settled before it reads one.
struct Views {
  ViewStateSink left, right, third;
  void show(ViewStateSink& view, const std::shared_ptr<model::Series>& series) {
    view.bind(series);
    assignStoredStates({&left, nullptr, &right, &third});  // a view without a renderer in between
  }
};

}  // namespace

TEST(ViewStates, TheFirstViewWritesTheStoredStateTheOthersKeepTheirOwnFromWhenTheyCame) {
  const auto ct = seriesWithStoredState("1.2.3.1");
  const auto other = seriesWithStoredState("1.2.3.2");
  const auto stored = ct->viewerState();
  Views views;

  // The right view alone shows the series: its changes are the stored ones.
  views.show(views.right, ct);
  EXPECT_TRUE(views.right.ownsStoredState());
  views.right.windowChanged(-600, 1500, true);
  views.right.scaleChanged(5);
  EXPECT_EQ(stored->windowCenter(), -600.0f);

  // The left view comes to it: the stored state is the left's from now on,
  // and the right keeps what it showed, not what the left does next.
  views.show(views.left, ct);
  EXPECT_TRUE(views.left.ownsStoredState());
  ASSERT_FALSE(views.right.ownsStoredState());
  views.left.windowChanged(40, 400, true);
  views.left.eyeChanged(model::Direction::Axial, 10, 11);
  EXPECT_EQ(views.right.state()->windowCenter(), -600.0f);
  EXPECT_EQ(views.right.state()->scale(), 5.0f);
  EXPECT_EQ(views.right.state()->view(model::Direction::Axial).panX, 16.0f);
  views.right.windowChanged(-500, 1400, true);
  views.right.sliceIndexChanged(model::Direction::Axial, 3);
  EXPECT_EQ(stored->windowCenter(), 40.0f);
  EXPECT_EQ(stored->windowWidth(), 400.0f);
  EXPECT_EQ(stored->view(model::Direction::Axial).sliceIndex, 8);
  EXPECT_EQ(stored->view(model::Direction::Axial).panX, 10.0f);

  // A third view of it keeps its own too, starting from the stored state.
  views.show(views.third, ct);
  EXPECT_FALSE(views.third.ownsStoredState());
  EXPECT_EQ(views.third.state()->windowCenter(), 40.0f);

  // Measurements belong to the series: drawn meanwhile, they stay when the
  // left leaves and the right, the next view of the series, takes over
  // with its own window, zoom and slice.
  stored->setMeasurements(std::string("L 1 0 0 0 1 1 0"));
  views.show(views.left, other);
  EXPECT_TRUE(views.right.ownsStoredState());
  EXPECT_FALSE(views.third.ownsStoredState());
  EXPECT_EQ(stored->windowCenter(), -500.0f);
  EXPECT_EQ(stored->windowWidth(), 1400.0f);
  EXPECT_EQ(stored->scale(), 5.0f);
  EXPECT_EQ(stored->view(model::Direction::Axial).sliceIndex, 3);
  EXPECT_EQ(stored->measurements(), std::string("L 1 0 0 0 1 1 0"));
  EXPECT_EQ(other->viewerState()->windowCenter(), 40.0f) << "the other series' state untouched";
}

TEST(ViewStates, AViewComingBackToTheSeriesStartsFromTheStoredStateAndLeavingKeepsNothing) {
  auto ct = seriesWithStoredState("1.2.3.3");
  const auto other = seriesWithStoredState("1.2.3.4");
  const auto stored = ct->viewerState();
  Views views;
  views.show(views.left, ct);
  views.show(views.right, ct);
  views.right.windowChanged(-600, 1500, true);
  views.left.windowChanged(400, 1800, true);

  // Away and back: the right's own window is gone, the stored one shows.
  views.show(views.right, other);
  EXPECT_TRUE(views.right.ownsStoredState()) << "the only view of the other series";
  views.show(views.right, ct);
  ASSERT_FALSE(views.right.ownsStoredState());
  EXPECT_EQ(views.right.state()->windowCenter(), 400.0f);
  EXPECT_EQ(views.right.state()->windowWidth(), 1800.0f);

  // The series deleted: the views are given none first. Nothing of it is
  // kept by them, and none keeps the series alive.
  views.right.windowChanged(-600, 1500, true);
  views.show(views.left, nullptr);
  views.show(views.right, nullptr);
  for (const ViewStateSink* view : {&views.left, &views.right}) {
    EXPECT_EQ(view->state(), nullptr);
    EXPECT_TRUE(view->ownsStoredState());
  }
  const std::weak_ptr<model::Series> gone = ct;
  ct.reset();
  EXPECT_TRUE(gone.expired());

  // A view whose series went away while it still named it writes nowhere.
  auto brief = seriesWithStoredState("1.2.3.5");
  views.show(views.left, brief);
  brief.reset();
  views.left.windowChanged(1, 2, true);
  EXPECT_EQ(views.left.state(), nullptr);
}
