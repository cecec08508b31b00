/*
 * Hosts up to four viewer screens in a 2×2 grid under a bar with the arrangement control, the
 * series menu and the link button, and keeps the screens in step. Each render view reports slice
 * changes to viewChanged and finished draws to viewDrawn. From there SliceLink pages the linked
 * views, ReferenceLineSet gives the lines drawn over the others, and ViewLinks passes on zoom, pan
 * and window. An event filter on each picture picks the active view, takes the series keys and
 * accepts dropped library rows. Settings go to the user defaults; restored places and own windows
 * wait in pending_ and pendingOwn_ until their view shows the matching series.
 */
#include "viewer/ViewLayout.h"

#include <QDropEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "model/Series.h"
#include "platform/UserDefaults.h"
#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"
#include "viewer/ReferenceLineView.h"
#include "viewer/SegmentedControl.h"
#include "viewer/SeriesDrag.h"
#include "viewer/ViewStateSink.h"
#include "viewer/ViewerKeys.h"

namespace viewer {

namespace {

// Grid cells (row, column) of the views of each arrangement.
struct Cell {
  int row, column;
};
// Indexed by Arrangement, so the cell count is the number of shown views (1, 2, 2, 4); any
// out-of-range value is clamped, e.g. 7 gives Grid's four cells and -1 gives Single.
const std::vector<Cell>& cellsOf(int arrangement) {
  static const std::array<std::vector<Cell>, 4> cells{{
      {{0, 0}},
      {{0, 0}, {0, 1}},
      {{0, 0}, {1, 0}},
      {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
  }};
  return cells[static_cast<std::size_t>(std::clamp(arrangement, 0, 3))];
}

constexpr int kOutline = 2;  // pixels around each view of a split

// Joins whichever of patient name, modality and description are present and non-empty with " · ";
// when all are missing the title is just "Series".
QString seriesTitle(const model::Series& s) {
  QStringList parts;
  for (const auto& text : {s.patientName(), s.seriesModality(), s.seriesDescription()}) {
    if (text && !text->empty()) parts << QString::fromStdString(*text);
  }
  return parts.isEmpty() ? QObject::tr("Series") : parts.join(QStringLiteral(" · "));
}

}  // namespace

ViewLayout::ViewLayout(DetailViewController* primary, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget(this);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(8, 2, 8, 2);
  layoutControl_ = new SegmentedControl(
      {{tr("1"), Single}, {tr("1×2"), SideBySide}, {tr("2×1"), OneAboveOther}, {tr("2×2"), Grid}}, bar);
  layoutControl_->setToolTip(tr("Views: one, side by side, one above the other, four"));
  layoutControl_->setSelectedSegmentIndex(Single);
  // The handler gets a segment index and maps it back to its tag before changing the arrangement.
  layoutControl_->setValueChangedHandler([this](int index) { setArrangement(layoutControl_->tagForSegment(index)); });
  seriesButton_ = new QToolButton(bar);
  seriesButton_->setText(tr("Series"));
  seriesButton_->setToolTip(tr("Show a series of the library in the active view"));
  seriesButton_->setPopupMode(QToolButton::InstantPopup);
  seriesButton_->setFocusPolicy(Qt::NoFocus);
  seriesMenu_ = new QMenu(seriesButton_);
  seriesButton_->setMenu(seriesMenu_);
  // Rebuilt on every opening, so the menu always reflects the current library and the view that is
  // active at that moment.
  QObject::connect(seriesMenu_, &QMenu::aboutToShow, this, [this] { fillSeriesMenu(); });
  linkButton_ = new QToolButton(bar);
  linkButton_->setText(tr("Link"));
  linkButton_->setToolTip(tr("Page views of other studies together, from the slices shown now"));
  linkButton_->setCheckable(true);
  linkButton_->setFocusPolicy(Qt::NoFocus);
  QObject::connect(linkButton_, &QToolButton::toggled, this, [this](bool on) { linkToggled(on); });
  makeLinkMenu();
  barLayout->addWidget(layoutControl_);
  barLayout->addStretch(1);
  barLayout->addWidget(seriesButton_);
  barLayout->addWidget(linkButton_);
  layout->addWidget(bar);

  grid_ = new QGridLayout;
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(0);
  layout->addLayout(grid_, 1);

  views_[0] = primary;
  // Detached here, then placed by makeView inside frame 0, whose layout becomes its parent.
  primary->setParent(nullptr);
  makeView(0);
  arrange();
}

ViewLayout::~ViewLayout() = default;

// Creates the slot's view only if the slot is empty, then wraps it in a frame whose background
// colour serves as the outline. It hooks the layout to the picture's events, slice changes and
// draws, with the slot index captured. Any binding change reassigns the stored states across all
// views, in slot order.
DetailViewController* ViewLayout::makeView(int index) {
  auto*& view = views_[static_cast<std::size_t>(index)];
  if (!view) view = new DetailViewController;
  auto* frame = new QFrame(this);
  frame->setAutoFillBackground(true);
  auto* inside = new QVBoxLayout(frame);
  inside->setContentsMargins(0, 0, 0, 0);
  inside->addWidget(view);
  frames_[static_cast<std::size_t>(index)] = frame;
  // Lets the layout see focus, clicks, keys and drags on the picture before the picture handles
  // them.
  view->renderView()->installEventFilter(this);
  view->renderView()->setAcceptDrops(true);  // rows of the library list
  view->renderView()->addSliceObserver([this, index] { viewChanged(index); });
  view->renderView()->addFrameObserver([this, index] { viewDrawn(index); });
  view->renderView()->setBindingHandler([this] { assignStoredStates(viewStates()); });
  lineViews_[static_cast<std::size_t>(index)] = new ReferenceLineView(view->renderView());
  return view;
}

int ViewLayout::shownViews() const { return static_cast<int>(cellsOf(arrangement_).size()); }

DetailViewController* ViewLayout::view(int index) const {
  return index >= 0 && index < kMaxViews ? views_[static_cast<std::size_t>(index)] : nullptr;
}

void ViewLayout::setArrangement(int arrangement) {
  arrangement_ = std::clamp(arrangement, 0, 3);
  layoutControl_->setSelectedSegmentIndex(arrangement_);
  arrange();
  remember();
}

void ViewLayout::arrange() {
  const auto& cells = cellsOf(arrangement_);
  for (int i = 0; i < kMaxViews; ++i) {
    QFrame* frame = frames_[static_cast<std::size_t>(i)];
    // Views are created lazily, the first time an arrangement needs their slot; the comma
    // expression makes the view and then reads the frame it created.
    if (i < static_cast<int>(cells.size()) && !frame) frame = (makeView(i), frames_[static_cast<std::size_t>(i)]);
    if (!frame) continue;
    grid_->removeWidget(frame);
    // A view beyond the arrangement is hidden but kept. It leaves the slice link and the reference
    // lines, and its shown_ record is cleared, so it joins the link afresh when shown again.
    if (i >= static_cast<int>(cells.size())) {
      frame->hide();
      link_.removeView(i);
      lines_.remove(i);
      shown_[static_cast<std::size_t>(i)] = {};
      continue;
    }
    grid_->addWidget(frame, cells[static_cast<std::size_t>(i)].row, cells[static_cast<std::size_t>(i)].column);
    frame->show();
  }
  // Row 1 stretches only for 2×1 and 2×2; SideBySide gives row stretches 1, 0 and column stretches
  // 1, 1.
  for (int r = 0; r < 2; ++r) grid_->setRowStretch(r, r == 0 || arrangement_ == OneAboveOther || arrangement_ == Grid);
  for (int c = 0; c < 2; ++c) grid_->setColumnStretch(c, c == 0 || arrangement_ == SideBySide || arrangement_ == Grid);
  // When the active view is hidden, the first view takes over; e.g. view 3 active, then 1×2 is
  // chosen.
  if (active_ >= shownViews()) active_ = 0;
  // Views shown again join the link at the slices they show.
  for (int i = 0; i < shownViews(); ++i) viewChanged(i);
  outline();
  drawReferenceLines();
}

// Hidden, out-of-range or already active indices change nothing; otherwise only the outlines are
// redrawn.
void ViewLayout::setActiveView(int index) {
  if (index < 0 || index >= shownViews() || index == active_) return;
  active_ = index;
  outline();
}

void ViewLayout::outline() {
  // The single view looks as it always did: no frame. Split, each view is
  // framed in its own colour (that of its reference lines in the others),
  // bright when active, dim otherwise.
  const bool split = shownViews() > 1;
  for (int i = 0; i < kMaxViews; ++i) {
    QFrame* frame = frames_[static_cast<std::size_t>(i)];
    if (!frame) continue;
    const int margin = split ? kOutline : 0;
    // A 2-pixel margin lets the frame's Window colour show around the picture as the outline.
    frame->layout()->setContentsMargins(margin, margin, margin, margin);
    QPalette palette = frame->palette();
    const QColor colour = viewColour(i);
    // darker(300) gives a third of the brightness, so inactive views keep a dim version of their
    // colour.
    palette.setColor(QPalette::Window, !split ? QColor(Qt::black) : i == active_ ? colour : colour.darker(300));
    frame->setPalette(palette);
  }
}

ReferenceLineView* ViewLayout::referenceLines(int index) const {
  return index >= 0 && index < kMaxViews ? lineViews_[static_cast<std::size_t>(index)] : nullptr;
}

// Each shown view of a split gets the lines of the other views' slices, coloured by the view they
// come from. A single view or a hidden one gets an empty list, which clears lines drawn earlier.
void ViewLayout::drawReferenceLines() {
  const bool split = shownViews() > 1;
  for (int i = 0; i < kMaxViews; ++i) {
    ReferenceLineView* view = lineViews_[static_cast<std::size_t>(i)];
    if (!view) continue;
    std::vector<ReferenceLineView::Line> drawn;
    if (split && i < shownViews()) {
      for (const ReferenceLineSet::Line& line : lines_.linesOn(i)) drawn.push_back({line.segment, viewColour(line.from)});
    }
    view->setLines(std::move(drawn));
  }
}

// Always one entry per slot, null where there is no view or core, so positions match view indices.
std::vector<ViewStateSink*> ViewLayout::viewStates() const {
  std::vector<ViewStateSink*> states;
  for (DetailViewController* view : views_) {
    RenderViewCore* core = view ? view->renderView()->core() : nullptr;
    states.push_back(core ? &core->viewState() : nullptr);
  }
  return states;
}

// Only shown views are searched, so events on hidden views are treated as unrelated.
int ViewLayout::viewOf(const QObject* renderView) const {
  for (int i = 0; i < shownViews(); ++i) {
    if (views_[static_cast<std::size_t>(i)] && renderView == views_[static_cast<std::size_t>(i)]->renderView()) return i;
  }
  return -1;
}

bool ViewLayout::eventFilter(QObject* watched, QEvent* event) {
  // The view the user works in (its keys reach it) is the active one.
  const QEvent::Type type = event->type();
  const int index = viewOf(watched);
  if (index < 0) return QWidget::eventFilter(watched, event);
  switch (type) {
    case QEvent::FocusIn:
    case QEvent::MouseButtonPress:
      setActiveView(index);
      break;
    case QEvent::KeyPress: {
      setActiveView(index);
      const auto* key = static_cast<QKeyEvent*>(event);
      const ViewerCommand command = commandForKey(key->key(), key->modifiers(), key->text());
      // Only the next and previous series commands are consumed here; every other key reaches the
      // view.
      if (command != ViewerCommand::NextSeries && command != ViewerCommand::PreviousSeries) break;
      stepSeries(command == ViewerCommand::NextSeries ? 1 : -1);
      return true;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      const auto uid = draggedSeriesUID(drag->mimeData());
      // A drag is accepted only when it names a series the library holds; anything else is left to
      // the default handling.
      if (!uid || !librarySeries(*uid)) break;
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!dropSeries(index, drop->mimeData())) break;
      drop->acceptProposedAction();
      return true;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

std::shared_ptr<model::Series> ViewLayout::librarySeries(const std::string& uid) const {
  if (!library_) return nullptr;
  for (const auto& series : library_()) {
    if (series && series->seriesInstanceUID() == uid) return series;
  }
  return nullptr;
}

// Null entries are removed before indexing. When the active view shows no library series, +1
// starts at the first and -1 at the last. Otherwise the step wraps: at 0 of 5, -1 gives
// ((0-1)%5+5)%5 = 4.
void ViewLayout::stepSeries(int delta) {
  std::vector<std::shared_ptr<model::Series>> library = library_ ? library_() : decltype(library){};
  std::erase(library, nullptr);
  if (library.empty()) return;
  const DetailViewController* active = view(active_);
  const auto shown = std::find(library.begin(), library.end(), active ? active->shownSeries() : nullptr);
  const int count = static_cast<int>(library.size());
  const int next = shown == library.end() ? (delta > 0 ? 0 : count - 1)
                                          : ((static_cast<int>(shown - library.begin()) + delta) % count + count) % count;
  showSeries(active_, library[static_cast<std::size_t>(next)]);
}

// Needs a uid that names a library series and a shown view; it then shows the series there,
// activates that view and focuses its image.
bool ViewLayout::dropSeries(int index, const QMimeData* data) {
  const auto uid = draggedSeriesUID(data);
  const auto series = uid ? librarySeries(*uid) : nullptr;
  if (!series || index < 0 || index >= shownViews()) return false;
  showSeries(index, series);
  setActiveView(index);
  if (auto* target = view(index)) target->focusImage();
  return true;
}

void ViewLayout::setLibrary(std::function<std::vector<std::shared_ptr<model::Series>>()> library) {
  library_ = std::move(library);
  // Without a library function the series button is hidden.
  seriesButton_->setVisible(static_cast<bool>(library_));
}

void ViewLayout::fillSeriesMenu() {
  seriesMenu_->clear();
  if (!library_) return;
  const DetailViewController* active = views_[static_cast<std::size_t>(active_)];
  for (const auto& series : library_()) {
    if (!series) continue;
    QAction* action = seriesMenu_->addAction(seriesTitle(*series));
    action->setCheckable(true);
    action->setChecked(active && active->shownSeries() == series);
    const std::weak_ptr<model::Series> weak = series;
    // The slot and a weak pointer are taken when the menu is built, so a later change of active
    // view doesn't retarget the action, and a series the library has dropped since is ignored.
    const int index = active_;
    QObject::connect(action, &QAction::triggered, this, [this, weak, index] {
      if (const auto s = weak.lock()) showSeries(index, s);
    });
  }
  if (seriesMenu_->isEmpty()) seriesMenu_->addAction(tr("The library is empty"))->setEnabled(false);
}

void ViewLayout::showSeries(int index, const std::shared_ptr<model::Series>& series) {
  DetailViewController* target = view(index);
  if (!target) return;
  // The preparer runs before the view shows the series, so the series' viewer state exists when
  // the view binds it.
  if (series && prepare_) prepare_(series);
  target->setShownSeries(series);
  viewChanged(index);
  remember();
}

// The hub for any change in a view's series, direction or slice.
void ViewLayout::viewChanged(int index) {
  const auto i = static_cast<std::size_t>(index);
  // While this method moves other views, their own slice reports come back here; the guard stops
  // them from paging the views again.
  if (following_) return;
  scheduleOwnViews();
  shareMeasurements(index);
  if (index >= shownViews() || !views_[i]) return;
  RenderViewCore* core = views_[i]->renderView()->core();
  if (!core) return;
  const std::shared_ptr<model::Series>& series = core->shownSeries();
  Shown& shown = shown_[i];
  // A view showing nothing leaves the link and loses its reference lines.
  if (!series) {
    if (shown.series) link_.removeView(index);
    shown = {};
    lines_.remove(index);
    drawReferenceLines();
    return;
  }
  if (applyPending(index)) return;  // showed its remembered place, told again from there
  const Place place = core->place();
  lines_.setShown(index, series, place.direction, place.slice);
  // A new series or direction, or a view not yet in the link, is registered where it stands
  // without moving the others.
  if (series.get() != shown.series || place.direction != shown.direction || !link_.hasView(index)) {
    // A new series or direction joins the link where it stands.
    shown = {series.get(), place.direction, place.slice};
    link_.setView(index, stackPlaneOf(*series, place.direction), place.slice);
    drawReferenceLines();
    rememberPlaces();
    return;
  }
  // An unchanged slice has nothing to page.
  if (place.slice == shown.slice) return;
  shown.slice = place.slice;
  following_ = true;
  for (const SliceLink::Move& move : link_.paged(index, place.slice)) {
    const auto m = static_cast<std::size_t>(move.view);
    RenderViewCore* other = views_[m] ? views_[m]->renderView()->core() : nullptr;
    if (!other) continue;
    // Moves by the difference: a view at 12 told to go to 15 steps by 3. The slice it actually
    // reaches is read back for shown_ and its lines.
    other->stepSlice(move.slice - other->place().slice);
    shown_[m].slice = other->place().slice;
    lines_.setShown(move.view, other->shownSeries(), other->place().direction, shown_[m].slice);
  }
  following_ = false;
  drawReferenceLines();
  rememberPlaces();
}

bool ViewLayout::applyPending(int index) {
  auto& pending = pending_[static_cast<std::size_t>(index)];
  DetailViewController* view = views_[static_cast<std::size_t>(index)];
  RenderViewCore* core = view ? view->renderView()->core() : nullptr;
  if (!pending || !core || !core->shownSeries()) return false;
  const Pending want = *pending;
  // Cleared before the checks, so a remembered place is tried once; a uid that doesn't match
  // discards it.
  pending.reset();  // once: the moves below tell this view again
  if (core->shownSeries()->seriesInstanceUID() != want.uid) return false;
  // The direction is restored only when the view has reformats; the slice is then stepped to by
  // its difference.
  if (want.direction != core->place().direction && core->hasReformats()) {
    view->viewDirectionSegmentControl()->setSelectedSegmentIndex(want.direction);
    view->renderView()->setViewDirection(want.direction);
  }
  core->stepSlice(want.slice - core->place().slice);
  return true;
}

// Writes one "uid|direction|slice" entry per slot, or "-", joined by spaces, e.g. "uid|0|40 - -
// -". A place still pending is written back unchanged, so it survives until its view shows the
// series.
void ViewLayout::rememberPlaces() const {
  if (!defaults_ || restoring_) return;
  QStringList places;
  for (int i = 0; i < kMaxViews; ++i) {
    const auto& pending = pending_[static_cast<std::size_t>(i)];
    const Shown& shown = shown_[static_cast<std::size_t>(i)];
    const auto uid = shown.series ? shown.series->seriesInstanceUID() : std::nullopt;
    if (pending) {  // not shown yet: kept as it was
      places << QString("%1|%2|%3").arg(QString::fromStdString(pending->uid)).arg(pending->direction).arg(pending->slice);
    } else if (uid && !uid->empty()) {
      places << QString("%1|%2|%3").arg(QString::fromStdString(*uid)).arg(shown.direction).arg(shown.slice);
    } else {
      places << "-";
    }
  }
  defaults_->setString(kPlacesKey, places.join(' ').toStdString());
}

void ViewLayout::shareMeasurements(int index) {
  // One series in several views has one list of measurements: what one view
  // changed shows in the others (and their next change keeps it).
  RenderViewCore* changed = index < kMaxViews ? coreOf(index) : nullptr;
  if (!changed || !changed->shownSeries()) return;
  for (int i = 0; i < kMaxViews; ++i) {
    RenderViewCore* other = i == index ? nullptr : coreOf(i);
    if (other && other->shownSeries() == changed->shownSeries()) other->refreshMeasurements();
  }
}

void ViewLayout::scheduleOwnViews() {
  // From the event loop: the views draw there, outside another's drawing.
  const bool waiting =
      std::any_of(pendingOwn_.begin(), pendingOwn_.end(), [](const auto& own) { return own.has_value(); });
  // At most one zero-delay timer is queued, however many changes come before it fires.
  if (!waiting || ownScheduled_) return;
  ownScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    ownScheduled_ = false;
    applyOwnViews();
  });
}

RenderViewCore* ViewLayout::coreOf(int index) const {
  const DetailViewController* view = views_[static_cast<std::size_t>(index)];
  return view ? view->renderView()->core() : nullptr;
}

void ViewLayout::applyOwnViews() {
  // Once the view shows the series beside an earlier view of it (before
  // that, its changes would be the stored state's), and after its place.
  for (int i = 0; i < kMaxViews; ++i) {
    auto& own = pendingOwn_[static_cast<std::size_t>(i)];
    RenderViewCore* core = coreOf(i);
    // A view with a remembered place still pending is skipped, so the own window waits until the
    // place has been applied.
    if (!own || !core || !core->shownSeries() || pending_[static_cast<std::size_t>(i)]) continue;
    // A view now showing another series drops its own values.
    if (core->shownSeries()->seriesInstanceUID() != own->uid) {
      own.reset();
      continue;
    }
    // A view holding the stored state is the series' first view; its values come from that state,
    // so it waits.
    if (core->viewState().ownsStoredState()) continue;
    render::ES2Renderer& r = core->renderer();
    core->window().setStoredWindow(own->centre, own->width);
    // A stored scale of 0 or less is left out. The eye position applies only when the direction
    // matches, since it belongs to that direction's camera.
    if (own->scale > 0) r.setViewScale(own->scale);
    if (r.viewDirection() == own->direction) r.setEyePositionInWorld({own->eyeX, own->eyeY, 0});
    own.reset();
    core->updateMarkerPositions();
    // Its own values, not a change for the linked views to follow.
    viewLinks_.forget(core);
    core->drawView();
  }
}

// Per slot: uid, direction, window centre and width, scale and eye x and y, joined by '|'. It
// writes "-" for a view with no series or one holding the stored state. Nine significant digits
// keep the floats exact through the round trip.
void ViewLayout::rememberOwnViews() const {
  if (!defaults_ || restoring_) return;
  QStringList views;
  for (int i = 0; i < kMaxViews; ++i) {
    const auto& pending = pendingOwn_[static_cast<std::size_t>(i)];
    const DetailViewController* view = views_[static_cast<std::size_t>(i)];
    RenderViewCore* core = view ? view->renderView()->core() : nullptr;
    const auto uid = core && core->shownSeries() ? core->shownSeries()->seriesInstanceUID() : std::nullopt;
    OwnView own;
    if (pending) {  // not applied yet: kept as it was
      own = *pending;
    } else if (uid && !uid->empty() && !core->viewState().ownsStoredState()) {
      const render::ES2Renderer& r = core->renderer();
      const render::Vector3f eye = r.eyePositionInWorld();
      own = {*uid, r.viewDirection(), r.windowCenter(), r.windowWidth(), r.viewScale(), eye.x, eye.y};
    } else {
      views << "-";
      continue;
    }
    QStringList parts{QString::fromStdString(own.uid), QString::number(own.direction)};
    for (const float v : {own.centre, own.width, own.scale, own.eyeX, own.eyeY}) parts << QString::number(v, 'g', 9);
    views << parts.join('|');
  }
  const std::string text = views.join(' ').toStdString();
  // Called on every draw, so it writes only when the text differs from what was last written.
  if (text == ownRemembered_) return;
  ownRemembered_ = text;
  defaults_->setString(kOwnViewsKey, text);
}

void ViewLayout::makeLinkMenu() {
  // The button's arrow opens it; the button itself still links by distance.
  auto* menu = new QMenu(linkButton_);
  zoomPanLinkAction_ = menu->addAction(tr("Link zoom and pan"));
  windowLinkAction_ = menu->addAction(tr("Link window"));
  for (QAction* action : {zoomPanLinkAction_, windowLinkAction_}) {
    action->setCheckable(true);
    QObject::connect(action, &QAction::toggled, this, [this] {
      // Either action sets both flags from the current checks, so the two always match the menu.
      viewLinks_.setZoomPanLinked(zoomPanLinkAction_->isChecked());
      viewLinks_.setWindowLinked(windowLinkAction_->isChecked());
      remember();
    });
  }
  zoomPanLinkAction_->setToolTip(tr("Zooming or panning a view does the same to the views linked with it"));
  windowLinkAction_->setToolTip(tr("A window chosen on a view goes to the linked views of its modality"));
  linkButton_->setMenu(menu);
  linkButton_->setPopupMode(QToolButton::MenuButtonPopup);
}

// Two shown views with series are linked when the distance link is on or they show the same
// series. Otherwise they must share a non-empty frame of reference UID.
bool ViewLayout::linkedTogether(int a, int b) const {
  const model::Series* sa = shown_[static_cast<std::size_t>(a)].series;
  const model::Series* sb = shown_[static_cast<std::size_t>(b)].series;
  if (!sa || !sb) return false;
  if (link_.linked() || sa == sb) return true;  // by distance: any two views; one series: itself
  const auto frame = sa->frameOfReferenceUID();
  return frame && !frame->empty() && frame == sb->frameOfReferenceUID();
}

void ViewLayout::viewDrawn(int index) {
  // Runs on every draw of any view; the write happens only on change.
  rememberOwnViews();
  if (index >= shownViews() || !views_[static_cast<std::size_t>(index)]) return;
  RenderViewCore* core = views_[static_cast<std::size_t>(index)]->renderView()->core();
  if (!core) return;
  // Only shown views linked with the drawn one are passed on for ViewLinks to follow.
  std::vector<RenderViewCore*> others;
  for (int i = 0; i < shownViews(); ++i) {
    if (i == index || !linkedTogether(index, i)) continue;
    if (RenderViewCore* other = views_[static_cast<std::size_t>(i)]->renderView()->core()) others.push_back(other);
  }
  viewLinks_.drawn(*core, others);
}

void ViewLayout::linkToggled(bool on) {
  if (on) {
    link_.linkAtCurrentSlices();
  } else {
    link_.unlink();
  }
}

void ViewLayout::setSingleViewOnly(bool single) {
  singleOnly_ = single;
  layoutControl_->setVisible(!single);
  linkButton_->setVisible(!single);
  // Forces Single; restore then leaves the arrangement alone.
  if (single) setArrangement(Single);
}

void ViewLayout::setDefaults(platform::UserDefaults* defaults) {
  defaults_ = defaults;
  // Restores at once, and looks series up through library_, so a library set after this restores
  // no series for the other views.
  restore();
}

void ViewLayout::remember() const {
  if (!defaults_ || restoring_) return;
  defaults_->setInteger(kArrangementKey, arrangement_);
  defaults_->setBool(kZoomPanLinkKey, zoomPanLinkAction_->isChecked());
  defaults_->setBool(kWindowLinkKey, windowLinkAction_->isChecked());
  // The other views' series (the library picks the first view's).
  QStringList uids;
  // Slots 1 to 3 only, "-" where empty: slot 0 shows what the library picks.
  for (int i = 1; i < kMaxViews; ++i) {
    const DetailViewController* v = views_[static_cast<std::size_t>(i)];
    const auto series = v ? v->shownSeries() : nullptr;
    uids << QString::fromStdString(series ? series->seriesInstanceUID().value_or("-") : "-");
  }
  defaults_->setString(kSeriesKey, uids.join(' ').toStdString());
}

void ViewLayout::restore() {
  if (!defaults_) return;
  // Blocks every write to the defaults while restoring, so the partly rebuilt state doesn't
  // overwrite what is being read.
  restoring_ = true;
  const auto uids = QString::fromStdString(defaults_->stringForKey(kSeriesKey)).split(' ', Qt::SkipEmptyParts);
  const auto library = library_ ? library_() : std::vector<std::shared_ptr<model::Series>>{};
  // The arrangement comes first so its frames exist; its own remember call is blocked.
  if (!singleOnly_) setArrangement(static_cast<int>(defaults_->integerForKey(kArrangementKey)));
  const auto places = QString::fromStdString(defaults_->stringForKey(kPlacesKey)).split(' ', Qt::SkipEmptyParts);
  for (int i = 0; i < kMaxViews && i < places.size(); ++i) {
    const QStringList parts = places[i].split('|');
    bool directionRead = false, sliceRead = false;
    const int direction = parts.size() == 3 ? parts[1].toInt(&directionRead) : 0;
    const int slice = parts.size() == 3 ? parts[2].toInt(&sliceRead) : 0;
    // An entry is used only with exactly three fields, both numbers readable, direction 0 to 2 and
    // slice not negative; any other entry leaves its slot without a place.
    if (directionRead && sliceRead && direction >= 0 && direction <= 2 && slice >= 0) {
      pending_[static_cast<std::size_t>(i)] = Pending{parts[0].toStdString(), direction, slice};
    }
  }
  const auto owns = QString::fromStdString(defaults_->stringForKey(kOwnViewsKey)).split(' ', Qt::SkipEmptyParts);
  for (int i = 0; i < kMaxViews && i < owns.size(); ++i) {
    const QStringList parts = owns[i].split('|');
    if (parts.size() != 7) continue;
    bool read = true;
    const auto number = [&](int k) {
      bool ok = false;
      const float v = parts[k].toFloat(&ok);
      // Any unreadable or non-finite field leaves read false, and the whole entry is dropped.
      read = read && ok && std::isfinite(v);
      return v;
    };
    bool directionRead = false;
    const int direction = parts[1].toInt(&directionRead);
    const OwnView own{parts[0].toStdString(), direction, number(2), number(3), number(4), number(5), number(6)};
    if (read && directionRead && direction >= 0 && direction <= 2 && own.width > 0)
      pendingOwn_[static_cast<std::size_t>(i)] = own;
  }
  // Setting the checks fires the toggled handler only on change; its remember call is blocked as
  // well.
  zoomPanLinkAction_->setChecked(defaults_->boolForKey(kZoomPanLinkKey));
  windowLinkAction_->setChecked(defaults_->boolForKey(kWindowLinkKey));
  // Runs after pending_ is filled, so showing a series lets viewChanged apply the remembered
  // place.
  for (int i = 1; i < kMaxViews && i - 1 < uids.size(); ++i) {
    const std::string uid = uids[i - 1].toStdString();
    for (const auto& series : library) {
      if (!series || series->seriesInstanceUID() != uid) continue;
      if (!frames_[static_cast<std::size_t>(i)]) {
        makeView(i);
        // A view needed for a remembered series but outside the arrangement is created hidden.
        frames_[static_cast<std::size_t>(i)]->hide();  // until an arrangement shows it
      }
      showSeries(i, series);
    }
  }
  restoring_ = false;
}

}  // namespace viewer
