#include "viewer/DetailViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "model/Series.h"
#include "model/ViewerState.h"
#include "platform/Log.h"
#include "viewer/EAGLView.h"
#include "viewer/SegmentedControl.h"

namespace viewer {

DetailViewController::DetailViewController(QWidget* parent) : QWidget(parent) { viewDidLoad(); }

DetailViewController::~DetailViewController() = default;

void DetailViewController::viewDidLoad() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The bar: the direction control as its title, the screenshot button.
  auto* bar = new QWidget(this);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(8, 4, 8, 4);
  viewDirectionSegmentControl_ = new SegmentedControl({{"Axial", 0}, {"Sagittal", 1}, {"Coronal", 2}}, bar);
  viewDirectionSegmentControl_->setMaximumWidth(360);
  screenshotButton_ = new QToolButton(bar);
  screenshotButton_->setText(tr("Screenshot"));
  screenshotButton_->setToolTip(tr("Save the picture to the Tavrin album in your pictures folder"));
  barLayout->addStretch(1);
  barLayout->addWidget(viewDirectionSegmentControl_, 2);
  barLayout->addStretch(1);
  barLayout->addWidget(screenshotButton_);
  layout->addWidget(bar);

  renderView_ = new EAGLView(this);
  layout->addWidget(renderView_, 1);

  modeTabBar_ = new SegmentedControl({{tr("Navigate"), 0}, {tr("Window/Level"), 1}, {tr("Measure"), 2}}, this);
  layout->addWidget(modeTabBar_);

  statusLabel_ = new QLabel(this);
  statusLabel_->setContentsMargins(8, 2, 8, 2);
  statusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(statusLabel_);

  setSegmentControlEnabled(false);
  viewDirectionSegmentControl_->setValueChangedHandler([this](int index) { renderView_->setViewDirection(index); });
  modeTabBar_->setValueChangedHandler([this](int index) { tabBarDidSelectItem(index); });
  QObject::connect(screenshotButton_, &QToolButton::clicked, this, [this] { renderView_->makeScreenShot(); });
  renderView_->setScreenshotHandler([this](const SavedPhoto& saved) { screenshotTaken(saved); });
  configureView();
}

void DetailViewController::setSegmentControlEnabled(bool enabled) {
  if (!enabled) viewDirectionSegmentControl_->setSelectedSegmentIndex(-1);
  for (int i = 0; i < 3; ++i) viewDirectionSegmentControl_->setEnabledForSegment(i, enabled);
}

void DetailViewController::configureView() {
  if (shownSeries_) {
    const auto state = shownSeries_->viewerState();
    // A stored value outside the three directions shows the axial stack, as
    // the renderer does.
    const int stored = state ? state->viewDirection().value_or(0) : 0;
    const int direction = (stored >= 0 && stored <= 2) ? stored : 0;
    setSegmentControlEnabled(true);
    // Selecting from code sends no action: the renderer takes the stored
    // direction itself when the series is bound.
    viewDirectionSegmentControl_->setSelectedSegmentIndex(direction);
    modeTabBar_->setSelectedSegmentIndex(0);
    renderView_->setInteractionMode(modeTabBar_->tagForSegment(0));
    modeTabBar_->setEnabled(true);
    screenshotButton_->setEnabled(true);
  } else {
    setSegmentControlEnabled(false);
    modeTabBar_->setSelectedSegmentIndex(-1);
    modeTabBar_->setEnabled(false);
    screenshotButton_->setEnabled(false);
  }
  renderView_->setShownSeries(shownSeries_);
}

void DetailViewController::setShownSeries(const std::shared_ptr<model::Series>& series) {
  if (series == shownSeries_) return;  // the same record: keep mode, markers and direction
  shownSeries_ = series;
  configureView();
}

void DetailViewController::tabBarDidSelectItem(int index) {
  renderView_->setInteractionMode(modeTabBar_->tagForSegment(index));
}

QString DetailViewController::statusText() const { return statusLabel_->text(); }

void DetailViewController::screenshotTaken(const SavedPhoto& saved) {
  if (saved.saved) {
    statusLabel_->setStyleSheet({});
    statusLabel_->setText(tr("Screenshot saved to %1").arg(saved.path));
  } else {
    statusLabel_->setStyleSheet("QLabel { color: #c0392b; }");
    statusLabel_->setText(tr("The screenshot could not be saved: %1").arg(saved.error));
  }
  if (screenshotHandler_) screenshotHandler_(saved);
}

// ---------------------------------------------------------------- appearance and rotation

void DetailViewController::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  viewWillAppear();
}

void DetailViewController::viewWillAppear() { renderView_->hideMarkerOverlays(); }

bool DetailViewController::shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation,
                                                                  platform::Idiom idiom) {
  if (idiom == platform::Idiom::Phone) return orientation != InterfaceOrientation::PortraitUpsideDown;
  return true;
}

void DetailViewController::logMarker1Origin(int step) const {
  const Rect frame = renderView_->marker1ImageFrame();
  platform::logf("%d %f/%f", step, static_cast<double>(frame.x), static_cast<double>(frame.y));
}

void DetailViewController::willRotateToInterfaceOrientation() {
  logMarker1Origin(1);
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
  const bool landscape = size.width() > size.height();
  if (sized_ && landscape != landscape_) {
    willRotateToInterfaceOrientation();
    willAnimateRotationToInterfaceOrientation();
    didRotateFromInterfaceOrientation();
  }
  sized_ = true;
  landscape_ = landscape;
}

}  // namespace viewer
