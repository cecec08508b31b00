#pragma once
// Several views side by side: 1, 1×2 (side by side), 2×1 (one above the
// other) or 2×2. Each view is a whole viewer screen with its own bar, so its
// keys, tools, window menu and information act on it alone, and it keeps its
// own direction, slice, window, zoom and pan, also when another view shows
// the same series: the series' stored viewer state follows the first view
// showing it, the others keep their own copies (ViewStateSink.h). The first
// view is the one the library shows its picks on; the others show a series
// chosen from the library menu of the active view.
// The active view is outlined while the view is split. Views of one frame
// of reference page together; "Link" makes views of other frames follow by
// distance from the current slices. The arrangement and the series of the
// other views are remembered in the user defaults.
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewer/ReferenceLines.h"
#include "viewer/SliceLink.h"
#include "viewer/ViewLinks.h"

class QAction;
class QFrame;
class QGridLayout;
class QMenu;
class QMimeData;
class QToolButton;

namespace model {
class Series;
}
namespace platform {
class UserDefaults;
}

namespace viewer {

class DetailViewController;
class ReferenceLineView;
class RenderViewCore;
class ViewStateSink;
class SegmentedControl;

class ViewLayout : public QWidget {
 public:
  enum Arrangement : int { Single = 0, SideBySide = 1, OneAboveOther = 2, Grid = 3 };
  static constexpr int kMaxViews = 4;
  // Keys of the user defaults.
  static constexpr const char* kArrangementKey = "viewLayoutArrangement";
  static constexpr const char* kSeriesKey = "viewLayoutSeries";
  static constexpr const char* kZoomPanLinkKey = "viewLayoutLinkZoomPan";
  static constexpr const char* kWindowLinkKey = "viewLayoutLinkWindow";
  // Each view's series, direction and slice: a series shown in two views
  // has one stored viewer state, so the views' own places are kept here.
  static constexpr const char* kPlacesKey = "viewLayoutPlaces";
  // The window, zoom and pan of each view that keeps its own (its series
  // shown in a view before it too; the stored viewer state is that one's).
  static constexpr const char* kOwnViewsKey = "viewLayoutOwnViews";

  // primary stays the first view (the library's); the layout takes it as a child.
  explicit ViewLayout(DetailViewController* primary, QWidget* parent = nullptr);
  ~ViewLayout() override;

  void setArrangement(int arrangement);
  int arrangement() const { return arrangement_; }
  int shownViews() const;
  DetailViewController* view(int index) const;
  int activeView() const { return active_; }
  void setActiveView(int index);

  // The series the library menus offer, in the library's order.
  void setLibrary(std::function<std::vector<std::shared_ptr<model::Series>>()> library);
  // Readies a series before a view shows it (its viewer state made).
  void setSeriesPreparer(std::function<void(const std::shared_ptr<model::Series>&)> prepare) {
    prepare_ = std::move(prepare);
  }
  void showSeries(int index, const std::shared_ptr<model::Series>& series);
  // A library series dropped on a view (a row of the list) shows there, and
  // that view becomes the active one. False for anything else.
  bool dropSeries(int index, const QMimeData* data);
  // The library's next (or previous) series in the active view, wrapping
  // round; the keys > and < do it.
  void stepSeries(int delta);
  // Where the arrangement and the other views' series are remembered (null:
  // not remembered); restores them from there with the library's series.
  void setDefaults(platform::UserDefaults* defaults);
  // A phone shows one view: the arrangement control is hidden.
  void setSingleViewOnly(bool single);

  SegmentedControl* layoutControl() const { return layoutControl_; }
  QToolButton* seriesButton() const { return seriesButton_; }
  QMenu* seriesMenu() const { return seriesMenu_; }
  QToolButton* linkButton() const { return linkButton_; }
  // The link button's menu: zoom and pan, and the window, shared between
  // linked views (remembered).
  QAction* zoomPanLinkAction() const { return zoomPanLinkAction_; }
  QAction* windowLinkAction() const { return windowLinkAction_; }
  const SliceLink& sliceLink() const { return link_; }
  // The reference lines drawn over a view (the other views' slices).
  ReferenceLineView* referenceLines(int index) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Shown {
    const model::Series* series = nullptr;
    int direction = -1;
    int slice = -1;
  };
  DetailViewController* makeView(int index);
  void arrange();
  void outline();
  void fillSeriesMenu();
  void viewChanged(int index);
  void remember() const;
  void restore();
  void linkToggled(bool on);
  void drawReferenceLines();
  void makeLinkMenu();
  void viewDrawn(int index);
  bool linkedTogether(int a, int b) const;
  std::vector<ViewStateSink*> viewStates() const;  // in the views' order
  RenderViewCore* coreOf(int index) const;          // null without a view or renderer
  void scheduleOwnViews();
  void shareMeasurements(int index);

  std::array<DetailViewController*, kMaxViews> views_{};
  std::array<QFrame*, kMaxViews> frames_{};
  std::array<ReferenceLineView*, kMaxViews> lineViews_{};
  std::array<Shown, kMaxViews> shown_{};
  // A remembered place waiting for its view to show its series.
  struct Pending {
    std::string uid;
    int direction = 0;
    int slice = 0;
  };
  std::array<std::optional<Pending>, kMaxViews> pending_{};
  bool applyPending(int index);
  void rememberPlaces() const;
  // A view's own window (stored units) and camera (of its direction),
  // waiting for the view to show its series beside an earlier view of it.
  struct OwnView {
    std::string uid;
    int direction = 0;
    float centre = 0, width = 1, scale = 0, eyeX = 0, eyeY = 0;
  };
  std::array<std::optional<OwnView>, kMaxViews> pendingOwn_{};
  mutable std::string ownRemembered_;  // last written, to write only changes
  bool ownScheduled_ = false;
  void applyOwnViews();
  void rememberOwnViews() const;
  QGridLayout* grid_ = nullptr;
  SegmentedControl* layoutControl_ = nullptr;
  QToolButton* seriesButton_ = nullptr;
  QMenu* seriesMenu_ = nullptr;
  QToolButton* linkButton_ = nullptr;
  QAction* zoomPanLinkAction_ = nullptr;
  QAction* windowLinkAction_ = nullptr;
  int arrangement_ = Single;
  int active_ = 0;
  bool following_ = false;  // moving views to a paged one's slice
  bool restoring_ = false;
  bool singleOnly_ = false;
  std::function<std::vector<std::shared_ptr<model::Series>>()> library_;
  std::function<void(const std::shared_ptr<model::Series>&)> prepare_;
  std::shared_ptr<model::Series> librarySeries(const std::string& uid) const;
  int viewOf(const QObject* renderView) const;
  platform::UserDefaults* defaults_ = nullptr;
  SliceLink link_;
  ReferenceLineSet lines_;
  ViewLinks viewLinks_;
};

}  // namespace viewer
