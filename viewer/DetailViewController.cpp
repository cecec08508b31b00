/*
 * Builds the viewer screen widget around one render view. It lays out a bar with the direction
 * control and the buttons, the picture with the reading tools' panel, the mode tab bar and a
 * status line. setShownSeries binds a series. configureView then resets the controls from the
 * series' stored viewer state and passes the series to the render view and the reading tools.
 * Commands from the render view, and keys forwarded from a list widget, go through runCommand,
 * which gives the reading tools first claim. resizeEvent turns a landscape/portrait flip of the
 * window into the three rotation callbacks.
 */
#include "viewer/DetailViewController.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "model/Series.h"
#include "model/StackList.h"
#include "model/ViewerState.h"
#include "platform/Log.h"
#include "viewer/EAGLView.h"
#include "viewer/ImageOverlay.h"
#include "viewer/PatientOrientation.h"
#include "viewer/ReadingTools.h"
#include "viewer/SegmentedControl.h"
#include "viewer/WindowControl.h"
#include "viewer/WindowDialog.h"

namespace viewer {

// All child widgets are built here, before the screen is ever shown.
DetailViewController::DetailViewController(QWidget* parent) : QWidget(parent) { viewDidLoad(); }

DetailViewController::~DetailViewController() = default;

void DetailViewController::viewDidLoad() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  renderView_ = new EAGLView(this);
  // ReadingTools takes the render view, so the render view has to exist first.
  readingTools_ = new ReadingTools(renderView_, this);

  // The bar: the direction control as its title, the window menu, the
  // information toggle, the screenshot and shortcuts buttons.
  auto* bar = new QWidget(this);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(8, 4, 8, 4);
  viewDirectionSegmentControl_ = new SegmentedControl({{"Axial", 0}, {"Sagittal", 1}, {"Coronal", 2}}, bar);
  viewDirectionSegmentControl_->setMaximumWidth(360);
  barLayout->addStretch(1);
  barLayout->addWidget(viewDirectionSegmentControl_, 2);
  barLayout->addStretch(1);
  // The buttons are added after the right-hand stretch, so they sit at the bar's right edge. The
  // screenshot button's connection further down needs them to exist already.
  makeBarButtons(bar);
  layout->addWidget(bar);

  // The picture, with the list of measurements beside it when shown.
  auto* picture = new QHBoxLayout;
  picture->setSpacing(0);
  picture->addWidget(renderView_, 1);
  picture->addWidget(readingTools_->panel());
  layout->addLayout(picture, 1);
  layout->addWidget(readingTools_);

  modeTabBar_ = new SegmentedControl({{tr("Navigate"), 0}, {tr("Window/Level"), 1}, {tr("Measure"), 2}}, this);
  layout->addWidget(modeTabBar_);

  statusLabel_ = new QLabel(this);
  statusLabel_->setContentsMargins(8, 2, 8, 2);
  statusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(statusLabel_);

  // Until configureView binds a series, the direction control has nothing selected and all its
  // segments are disabled.
  setSegmentControlEnabled(false);
  viewDirectionSegmentControl_->setValueChangedHandler([this](int index) { renderView_->setViewDirection(index); });
  modeTabBar_->setValueChangedHandler([this](int index) { tabBarDidSelectItem(index); });
  // Picking "Measure" again starts a new measurement.
  modeTabBar_->setReselectedHandler([this](int index) {
    if (modeTabBar_->tagForSegment(index) == InteractionModeMeasurement) tabBarDidSelectItem(index);
  });
  // Commands from the render view come back through runCommand, where the reading tools and the
  // mode keys get the first chance.
  renderView_->setCommandHandler([this](ViewerCommand command) { return runCommand(command); });
  renderView_->setStackChangedHandler([this] { stackChanged(); });
  QObject::connect(screenshotButton_, &QToolButton::clicked, this, [this] { renderView_->makeScreenShot(); });
  renderView_->setScreenshotHandler([this](const SavedPhoto& saved) { screenshotTaken(saved); });
  readingTools_->setMeasureModeHandler([this] { selectMode(InteractionModeMeasurement); });
  renderView_->setOverlaysChangedHandler([this] { readingTools_->refreshList(); });
  // No series is bound yet, so this leaves the mode tab bar and the screenshot button disabled.
  configureView();
}

void DetailViewController::makeBarButtons(QWidget* bar) {
  // The cast relies on viewDidLoad having given the bar a QHBoxLayout.
  auto* barLayout = static_cast<QHBoxLayout*>(bar->layout());
  const auto button = [bar](const QString& text, const QString& tip) {
    auto* b = new QToolButton(bar);
    b->setText(text);
    b->setToolTip(tip);
    b->setFocusPolicy(Qt::NoFocus);  // keys stay with the picture
    return b;
  };
  windowButton_ = button(tr("Window"), tr("Window presets (keys 1-4) and the image's own window (0)"));
  windowButton_->setPopupMode(QToolButton::InstantPopup);
  // windowButton_ must be set before this call, because the menu is parented to it.
  makeWindowMenu();
  informationButton_ = button(tr("Info"), tr("Information on the image (I)"));
  informationButton_->setCheckable(true);
  // The checked state is set before the connection is made, so the start-up value sends nothing
  // back to the render view.
  informationButton_->setChecked(renderView_->informationVisible());
  QObject::connect(informationButton_, &QToolButton::toggled, this,
                   [this](bool on) { renderView_->setInformationVisible(on); });
  screenshotButton_ = button(tr("Screenshot"), tr("Save the picture to the Tavrin album in your pictures folder"));
  shortcutsButton_ = button(tr("?"), tr("Shortcuts (? or F1)"));
  QObject::connect(shortcutsButton_, &QToolButton::clicked, this,
                   [this] { renderView_->setShortcutsVisible(!renderView_->shortcutsVisible()); });
  for (QToolButton* b : {windowButton_, informationButton_, screenshotButton_, shortcutsButton_}) barLayout->addWidget(b);
}

void DetailViewController::makeWindowMenu() {
  windowMenu_ = new QMenu(windowButton_);
  const auto apply = [this](WindowPreset preset) {
    if (auto* core = renderView_->core()) core->applyWindowPreset(preset);
  };
  // Preset i gets key 1+i, so preset 0 is key 1. Each label shows the preset's name and its
  // centre/width.
  for (int i = 0; i < kWindowPresetCount; ++i) {
    const auto preset = static_cast<WindowPreset>(i);
    const render::Window w = render::presetWindow(preset);
    QAction* action = windowMenu_->addAction(
        tr("%1  %2/%3 HU").arg(QString::fromStdString(presetName(preset))).arg(w.center).arg(w.width));
    action->setShortcut(QKeySequence(Qt::Key_1 + i));
    action->setShortcutContext(Qt::WidgetShortcut);  // the keys reach the picture
    QObject::connect(action, &QAction::triggered, this, [apply, preset] { apply(preset); });
  }
  // The menu's order is fixed: the presets, a separator, "Image's own window", then "Type a
  // window...". updateWindowMenu picks actions by these indexes.
  windowMenu_->addSeparator();
  QAction* own = windowMenu_->addAction(tr("Image's own window"));
  own->setShortcut(QKeySequence(Qt::Key_0));
  own->setShortcutContext(Qt::WidgetShortcut);
  QObject::connect(own, &QAction::triggered, this, [this] {
    if (auto* core = renderView_->core()) core->applyImageWindow();
  });
  QAction* typed = windowMenu_->addAction(tr("Type a window..."));
  QObject::connect(typed, &QAction::triggered, this, [this] { typeWindow(); });
  windowButton_->setMenu(windowMenu_);
}

void DetailViewController::typeWindow() {
  RenderViewCore* core = renderView_->core();
  // Without a renderer core or a series there is no window to edit.
  if (!core || !shownSeries_) return;
  // Deletes any earlier dialog before opening a new one; on the first call this deletes a null
  // pointer, which does nothing.
  delete windowDialog_;
  const QString unit = QString::fromStdString(render::modalityUnit(core->window().format()));
  auto* dialog = new WindowDialog(core->window().window(), unit, this);
  windowDialog_ = dialog;
  // A copy of the series pointer is kept so that acceptance can be matched against the series
  // shown at that time.
  const std::shared_ptr<model::Series> series = shownSeries_;
  QObject::connect(dialog, &QDialog::accepted, this, [this, dialog, series] {
    RenderViewCore* c = renderView_->core();
    // Only for the series it was opened on.
    if (!c || series != shownSeries_) return;
    c->window().setWindow(dialog->window());
    c->drawView();
  });
  // open() returns at once; the window is applied only in the accepted slot.
  dialog->open();
}

void DetailViewController::updateWindowMenu() {
  // With no series, a default PixelFormat is used.
  const PixelFormat format = shownSeries_ ? render::pixelFormatOf(*shownSeries_) : PixelFormat{};
  const auto actions = windowMenu_->actions();
  // The presets are Hounsfield windows, so they are enabled only for images in those units.
  for (int i = 0; i < kWindowPresetCount && i < actions.size(); ++i) actions[i]->setEnabled(format.inHounsfieldUnits());
  // After the presets: a separator, the image's own window, typing one.
  actions[kWindowPresetCount + 1]->setEnabled(format.imageWindow.has_value());
  windowButton_->setEnabled(shownSeries_ != nullptr);
}

// With no series, the titles come from a default-constructed SeriesOrientation.
void DetailViewController::nameDirections() {
  // The planes the stacks really show: a sagittal acquisition's own images
  // are "Sagittal".
  const std::array<std::string, 3> titles =
      shownSeries_ ? SeriesOrientation::of(*shownSeries_).directionTitles() : SeriesOrientation().directionTitles();
  for (int i = 0; i < 3; ++i) {
    viewDirectionSegmentControl_->setTitleForSegment(i, tr(titles[static_cast<std::size_t>(i)].c_str()));
  }
}

// Finds each segment whose tag matches and selects it. tabBarDidSelectItem is called directly
// because selecting from code sends no action.
void DetailViewController::selectMode(int tag) {
  for (int i = 0; i < modeTabBar_->numberOfSegments(); ++i) {
    if (modeTabBar_->tagForSegment(i) != tag) continue;
    modeTabBar_->setSelectedSegmentIndex(i);
    tabBarDidSelectItem(i);
  }
}

bool DetailViewController::runCommand(ViewerCommand command) {
  // Returns true even when no series is shown, so a mode key is still counted as handled.
  const auto mode = [this](int tag) {
    if (shownSeries_) selectMode(tag);
    return true;
  };
  // The reading tools get the first chance at each command.
  if (readingTools_->runCommand(command)) return true;
  switch (command) {
    case ViewerCommand::ModeNavigate:
      return mode(InteractionModeNavigation);
    case ViewerCommand::ModeWindow:
      return mode(InteractionModeWindowLevel);
    case ViewerCommand::ModeMeasure:  // again while measuring: a new measurement
      return mode(InteractionModeMeasurement);
    case ViewerCommand::ToggleInformation:
      informationButton_->toggle();
      return true;
    default:
      return false;  // the render view's own
  }
}

void DetailViewController::setSegmentControlEnabled(bool enabled) {
  // Disabling also clears the selection (-1).
  if (!enabled) viewDirectionSegmentControl_->setSelectedSegmentIndex(-1);
  for (int i = 0; i < 3; ++i) viewDirectionSegmentControl_->setEnabledForSegment(i, enabled);
}

void DetailViewController::configureView() {
  if (shownSeries_) {
    const auto state = shownSeries_->viewerState();
    // A stored value outside the three directions shows the axial stack, as
    // the renderer does.
    const int stored = state ? state->viewDirection().value_or(0) : 0;
    // A series with fewer than two positions has its acquired images only
    // (so has a stack without positions, or a block of one image).
    const bool reformats = shownSeries_->stack(model::Direction::Axial).sizeZ.value_or(0) >= 2 && shownStackHasReformats();
    // A stored sagittal (1) with no reformats shows the axial stack (0). A stored 5 also becomes
    // 0.
    const int direction = (stored >= 0 && stored <= 2 && reformats) ? stored : 0;
    setSegmentControlEnabled(true);
    // All three segments are first enabled, then sagittal and coronal are limited to series with
    // reformats.
    for (int i = 1; i < 3; ++i) viewDirectionSegmentControl_->setEnabledForSegment(i, reformats);
    // Selecting from code sends no action: the renderer takes the stored
    // direction itself when the series is bound.
    viewDirectionSegmentControl_->setSelectedSegmentIndex(direction);
    modeTabBar_->setSelectedSegmentIndex(0);
    // Set here because selecting segment 0 from code sends no action to the mode handler.
    renderView_->setInteractionMode(modeTabBar_->tagForSegment(0));
    modeTabBar_->setEnabled(true);
    screenshotButton_->setEnabled(true);
  } else {
    setSegmentControlEnabled(false);
    modeTabBar_->setSelectedSegmentIndex(-1);
    modeTabBar_->setEnabled(false);
    screenshotButton_->setEnabled(false);
  }
  nameDirections();
  updateWindowMenu();
  // The render view gets the series only after the controls have been set up, and the reading
  // tools are told last.
  renderView_->setShownSeries(shownSeries_);
  readingTools_->seriesChanged();
}

bool DetailViewController::shownStackHasReformats() const {
  // Before the view has its renderer, the stored stack is the shown one.
  if (const auto* core = renderView_->core(); core && core->shownSeries() == shownSeries_) return core->hasReformats();
  const auto stacks = shownSeries_ ? model::stacksOf(*shownSeries_) : std::vector<model::StackEntry>{};
  const auto state = shownSeries_ ? shownSeries_->viewerState() : nullptr;
  const int shown = state ? state->shownStackIndex().value_or(0) : 0;
  // An index outside the list counts as having reformats; this includes the case of no series,
  // where the list is empty. For example, stored index 3 with two stacks gives true.
  if (shown < 0 || static_cast<std::size_t>(shown) >= stacks.size()) return true;
  const auto& stack = stacks[static_cast<std::size_t>(shown)];
  // A stack has reformats only if it is not acquired-only and has at least two slices.
  return !stack.acquiredOnly && stack.slices() >= 2;
}

void DetailViewController::stackChanged() {
  // Another block may have no reformats: its acquired images then.
  const bool reformats = shownStackHasReformats();
  for (int i = 1; i < 3; ++i) viewDirectionSegmentControl_->setEnabledForSegment(i, reformats);
  if (auto* core = renderView_->core()) {
    // Takes the direction from the renderer, which may have fallen back to axial for a stack
    // without reformats.
    viewDirectionSegmentControl_->setSelectedSegmentIndex(core->renderer().viewDirection());
    // A block of another orientation shows other planes.
    const auto titles = core->orientation().directionTitles();
    for (int i = 0; i < 3; ++i)
      viewDirectionSegmentControl_->setTitleForSegment(i, tr(titles[static_cast<std::size_t>(i)].c_str()));
  }
}

void DetailViewController::setShownSeries(const std::shared_ptr<model::Series>& series) {
  // The check compares pointers, so a different object for the same series still reconfigures the
  // screen.
  if (series == shownSeries_) return;  // the same record: keep mode, markers and direction
  shownSeries_ = series;
  // Where the last screenshot went concerns the series it was taken of.
  statusLabel_->clear();
  // Removes the red failure colour that screenshotTaken may have set.
  statusLabel_->setStyleSheet({});
  configureView();
}

void DetailViewController::tabBarDidSelectItem(int index) {
  renderView_->setInteractionMode(modeTabBar_->tagForSegment(index));
}

QString DetailViewController::statusText() const { return statusLabel_->text(); }

void DetailViewController::focusImage() { renderView_->setFocus(Qt::OtherFocusReason); }

void DetailViewController::takeViewerKeysFrom(QWidget* list) {
  // Moving to a new list first detaches the filter from the old one; passing null just detaches.
  if (keySource_) keySource_->removeEventFilter(this);
  keySource_ = list;
  if (list) list->installEventFilter(this);
}

bool DetailViewController::eventFilter(QObject* watched, QEvent* event) {
  // Only key presses from the list being watched are handled here; everything else goes to the
  // default filter.
  if (watched != keySource_ || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      // Returning false lets the list move through its own items.
      return false;  // the list's own
    default:
      break;
  }
  const ViewerCommand command = commandForKey(key->key(), key->modifiers(), key->text());
  // The key is consumed only when a series is shown, the key maps to a command, and the render
  // view runs it. Otherwise the list receives it.
  return shownSeries_ && command != ViewerCommand::None && renderView_->runCommand(command);
}

void DetailViewController::screenshotTaken(const SavedPhoto& saved) {
  if (saved.saved) {
    statusLabel_->setStyleSheet({});
    statusLabel_->setText(tr("Screenshot saved to %1").arg(saved.path));
  } else {
    // Failures are shown in red; a later success or a new series resets the style.
    statusLabel_->setStyleSheet("QLabel { color: #c0392b; }");
    statusLabel_->setText(tr("The screenshot could not be saved: %1").arg(saved.error));
  }
  // The outside handler is told after the status line has been updated.
  if (screenshotHandler_) screenshotHandler_(saved);
}

// ---------------------------------------------------------------- appearance and rotation

void DetailViewController::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  viewWillAppear();
}

// Marker overlays are hidden each time the screen is shown.
void DetailViewController::viewWillAppear() { renderView_->hideMarkerOverlays(); }

bool DetailViewController::shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation,
                                                                  platform::Idiom idiom) {
  // On phones, only upside-down portrait is refused; every other idiom accepts every orientation.
  if (idiom == platform::Idiom::Phone) return orientation != InterfaceOrientation::PortraitUpsideDown;
  return true;
}

void DetailViewController::logMarker1Origin(int step) const {
  const Rect frame = renderView_->marker1ImageFrame();
  // Logs the step number with marker 1's image-frame origin, for steps 1 to 6 across the three
  // rotation callbacks.
  platform::logf("%d %f/%f", step, static_cast<double>(frame.x), static_cast<double>(frame.y));
}

void DetailViewController::willRotateToInterfaceOrientation() {
  logMarker1Origin(1);
  // Markers are moved between two log lines, so each step's before and after positions are both
  // recorded.
  renderView_->updateMarkerPositions();
  logMarker1Origin(2);
}

void DetailViewController::willAnimateRotationToInterfaceOrientation() {
  logMarker1Origin(3);
  renderView_->updateMarkerPositions();
  logMarker1Origin(4);
}

void DetailViewController::didRotateFromInterfaceOrientation() {
  logMarker1Origin(5);
  logMarker1Origin(6);
}

void DetailViewController::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A rotation is a change between landscape and portrait of the window.
  // The render view has been resized by now (the layout runs first), so the
  // marker overlays follow the renderer's new screen positions.
  const QSize size = window()->size();
  // A square window counts as portrait. For example, 800x600 is landscape, and a later 600x800
  // triggers the rotation callbacks.
  const bool landscape = size.width() > size.height();
  // The first resize only records the orientation, because there is no earlier one to compare
  // against.
  if (sized_ && landscape != landscape_) {
    willRotateToInterfaceOrientation();
    willAnimateRotationToInterfaceOrientation();
    didRotateFromInterfaceOrientation();
  }
  sized_ = true;
  landscape_ = landscape;
}

}  // namespace viewer
