/*
 * Hosts a RenderViewCore in a Qt OpenGL widget. Surface lends the widget's context, framebuffer
 * and pixel size to the renderer, and the core calls back to redraw, resync child widgets or start
 * its flash timer. The core is created in initializeGL and released before a new context replaces
 * the old one or the widget dies. The series reaches the core only after the first resizeGL, so
 * its stored camera survives. Touch, mouse, wheel and key events are converted to drawable pixels
 * and fed to the core's gesture recogniser or commands, and each input step re-arms a single-shot
 * timer at the recogniser's long-press deadline.
 */
#include "viewer/EAGLView.h"
#include "viewer/InformationView.h"
#include "viewer/MeasurementView.h"
#include "viewer/StackControl.h"

#include <GLES2/gl2.h>

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QPainter>
#include <QPointingDevice>
#include <QSlider>
#include <QTouchEvent>
#include <QWheelEvent>
#include <cmath>
#include <utility>

#include "model/Series.h"
#include "platform/Log.h"

namespace viewer {

namespace {

// White cover after a screenshot, fading with the core's flash opacity.
class FlashView : public QWidget {
 public:
  // Clicks pass through to the view below during the fade. The cover starts hidden until
  // syncOverlays shows it.
  explicit FlashView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }
  void setOpacity(float opacity) {
    opacity_ = opacity;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor white(Qt::white);
    // Clamped so an opacity outside 0..1 from the core still gives a valid alpha.
    white.setAlphaF(std::clamp(opacity_, 0.f, 1.f));
    p.fillRect(rect(), white);
  }

 private:
  float opacity_ = 0;
};

// Lets the mouse handlers ignore mouse events from a touch screen, which event() already handles
// as touches.
bool fromTouchScreen(const QInputEvent* e) {
  return e->device() && e->device()->type() == QInputDevice::DeviceType::TouchScreen;
}

// Middle and extra buttons become Other, which the recogniser ignores on press.
MouseButton buttonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return MouseButton::Left;
    case Qt::RightButton:
      return MouseButton::Right;
    default:
      return MouseButton::Other;
  }
}

}  // namespace

// The widget's context and framebuffer as the renderer's drawable.
class EAGLView::Surface : public render::Drawable {
 public:
  explicit Surface(EAGLView& view) : view_(view) {}
  // False when the widget has no context yet or making it current did not take effect.
  bool makeCurrent() override {
    view_.makeCurrent();
    return view_.context() && QOpenGLContext::currentContext() == view_.context();
  }
  // Logical size times the device pixel ratio, truncated: a 400x300 widget at ratio 1.5 gives
  // 600x450.
  render::DrawableSize size() const override {
    const qreal ratio = view_.devicePixelRatioF();
    return {static_cast<int>(view_.width() * ratio), static_cast<int>(view_.height() * ratio)};
  }
  // Every frame the renderer presents goes through framePresented.
  void present() override { view_.framePresented(); }
  // QOpenGLWidget draws into its own framebuffer object, so the renderer must bind this id rather
  // than 0.
  unsigned int framebuffer() const override { return view_.defaultFramebufferObject(); }

 private:
  EAGLView& view_;
};

// Builds the children and timers only. The core waits for initializeGL, so every lambda here
// tolerates a null core_.
EAGLView::EAGLView(QWidget* parent) : QOpenGLWidget(parent), surface_(std::make_unique<Surface>(*this)) {
  // The renderer draws on demand, also outside paintGL: keep the frame.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  setAttribute(Qt::WA_AcceptTouchEvents);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(160, 160);
  setMouseTracking(true);  // the value under the pointer while hovering
  // Recogniser times are seconds since this start; see now().
  clock_.start();

  // Created first: the slider and the labels lie over it.
  informationView_ = new InformationView(
      this, [this] { return core_ ? core_->overlay() : OverlayContent{}; },
      [this] { return static_cast<float>(devicePixelRatioF()); });

  // Shows no measurements while there is no core.
  measurementView_ = new MeasurementView(
      this, [this] { return core_ ? core_->measurementItems() : std::vector<MeasurementItem>{}; },
      [this] { return static_cast<float>(devicePixelRatioF()); });

  emptyLabel_ = new QLabel(tr("Select a series from the library"), this);
  emptyLabel_->setAlignment(Qt::AlignCenter);
  emptyLabel_->setWordWrap(true);
  emptyLabel_->setStyleSheet("QLabel { color: #b0b0b0; font-size: 16px; }");
  // Lets clicks through to the view under the message.
  emptyLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);

  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setFocusPolicy(Qt::NoFocus);
  slider_->setTracking(true);
  slider_->hide();
  // The value carries hundredths of a slice: 250 reaches the core as 2.5. Observers are told even
  // without a core.
  QObject::connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    if (core_) core_->sliderChanged(static_cast<float>(value) / kSliderStepsPerSlice);
    tellSliceObservers();
  });

  lengthLabel_ = new QLabel(this);
  lengthLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  lengthLabel_->setStyleSheet("QLabel { color: white; background: rgba(0, 0, 0, 140); padding: 2px 4px; }");
  lengthLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
  lengthLabel_->hide();

  // Steps go through stepStack, so its refusals (no core, no series, not laid out, fewer than two
  // stacks) apply to the control too.
  stackControl_ = new StackControl(this);
  stackControl_->setStepHandler([this](int delta) { stepStack(delta); });

  flashView_ = new FlashView(this);

  shortcutsView_ = new QLabel(this);
  shortcutsView_->setAttribute(Qt::WA_TransparentForMouseEvents);
  shortcutsView_->setStyleSheet(
      "QLabel { color: white; background: rgba(20, 20, 20, 225); border: 1px solid #666; padding: 12px; }");
  QString rows;
  // Each shortcut becomes one table row. Keys and descriptions are escaped because the label
  // renders rich text.
  for (const auto& [keys, what] : shortcutList()) {
    rows += QString("<tr><td style='padding-right:16px'><b>%1</b></td><td>%2</td></tr>").arg(keys.toHtmlEscaped(), what.toHtmlEscaped());
  }
  shortcutsView_->setText("<p><b>" + tr("Shortcuts").toHtmlEscaped() + "</b></p><table>" + rows + "</table>");
  shortcutsView_->hide();

  // Runs only while the core asks for it through callbacks.flashTimer; each tick advances the
  // fade.
  flashTimer_.setInterval(RenderViewCore::kFlashIntervalMs);
  QObject::connect(&flashTimer_, &QTimer::timeout, this, [this] {
    if (core_) core_->updateScreenshotFlash();
  });
  // Single shot and re-armed after each tick, so it always follows the recogniser's current
  // deadline rather than a fixed period.
  longPressTimer_.setSingleShot(true);
  QObject::connect(&longPressTimer_, &QTimer::timeout, this, [this] {
    if (core_) core_->recognizer().tick(now());
    scheduleLongPressTick();
  });
}

EAGLView::~EAGLView() { releaseCore(); }

// Does nothing without a core, so the destructor and a second initializeGL can both call it.
void EAGLView::releaseCore() {
  if (!core_) return;
  // The renderer frees its GL objects in the widget's context.
  makeCurrent();
  core_.reset();
  doneCurrent();
}

// Nanoseconds to seconds: 1,500,000,000 ns gives 1.5.
double EAGLView::now() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

GesturePoint EAGLView::toPoints(const QPointF& p) const {
  // Screen points are drawable pixels.
  const qreal ratio = devicePixelRatioF();
  // At ratio 2, a position of (10, 20) becomes (20, 40).
  return {static_cast<float>(p.x() * ratio), static_cast<float>(p.y() * ratio)};
}

// ---------------------------------------------------------------- GL life cycle

void EAGLView::initializeGL() {
  releaseCore();  // a new context (the widget moved to another window)
  // Cleared so the next resizeGL binds the series to this new core again.
  laidOut_ = false;
  // Null when no renderer can be made; the view then shows the failure label.
  core_ = RenderViewCore::create(*surface_, render::bundleResourceLocator(), album_);
  if (!core_) {
    failed_ = true;
    platform::log("The render view has no renderer: OpenGL ES 2.0 is not available");
    // Created once and reused if later contexts also fail.
    if (!failureLabel_) {
      failureLabel_ = new QLabel(tr("This series cannot be shown: OpenGL ES 2.0 is not available."), this);
      failureLabel_->setAlignment(Qt::AlignCenter);
      failureLabel_->setStyleSheet("QLabel { color: white; }");
      failureLabel_->setWordWrap(true);
    }
    failureLabel_->setGeometry(rect());
    failureLabel_->show();
    // Hides the empty message, because failed_ is now set.
    showEmptyMessage();
    return;
  }
  failed_ = false;
  if (failureLabel_) failureLabel_->hide();
  // Drops the previous context's connection, so only the current context's destruction releases
  // this core.
  QObject::disconnect(contextConnection_);
  if (QOpenGLContext* ctx = context()) {
    // Releasing here lets the renderer free its GL objects while the context still exists.
    contextConnection_ = QObject::connect(ctx, &QOpenGLContext::aboutToBeDestroyed, this, [this] { releaseCore(); });
  }
  RenderViewCore::Callbacks callbacks;
  callbacks.overlaysChanged = [this] { syncOverlays(); };
  callbacks.flashTimer = [this](bool run) {
    if (run) {
      flashTimer_.start();
    } else {
      flashTimer_.stop();
    }
  };
  callbacks.paintOverlays = [this](QPainter& painter) { paintOverlays(painter); };
  callbacks.screenshotTaken = [this](const SavedPhoto& saved) {
    if (screenshotHandler_) screenshotHandler_(saved);
  };
  core_->setCallbacks(std::move(callbacks));
  // Handlers and a mode set before the first show are stored in members and handed over here.
  core_->setBindingHandler(bindingHandler_);
  core_->setPixelsPerPoint(static_cast<float>(devicePixelRatioF()));
  // Only a mode that was explicitly set is passed; otherwise the core's mode is left as it is.
  if (mode_) core_->setInteractionMode(*mode_);
}

// The size arguments are unused: the core reads its size from Surface.
void EAGLView::resizeGL(int, int) {
  if (!core_) return;
  core_->setPixelsPerPoint(static_cast<float>(devicePixelRatioF()));  // the window may have moved screens
  core_->layoutSubviews();
  // A desktop window changes size without turning: keep the length label
  // (and the overlays) at the markers, which moved on the screen.
  core_->updateMarkerPositions();
  // The series is bound only on the first layout. Later layouts must not rebind it.
  if (!laidOut_) {
    laidOut_ = true;
    // Bound after the first layout: its camera fit would otherwise replace
    // the stored pan and zoom of the series.
    if (series_) core_->setShownSeries(series_);
    syncOverlays();
  }
}

// Three cases: no core clears to black, a frame already drawn on demand is kept, anything else is
// drawn now.
void EAGLView::paintGL() {
  if (!core_) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  if (frameFresh_) {
    frameFresh_ = false;  // drawn on demand already; the framebuffer keeps it
    return;
  }
  // While set, framePresented knows the present came from paintGL and does not request another
  // update.
  inPaint_ = true;
  core_->drawView();
  inPaint_ = false;
  frameFresh_ = false;
}

// Frame observers and the information view follow every frame. A frame drawn outside paintGL is
// marked fresh, and an update is requested so Qt shows it; the paintGL that follows then skips
// redrawing.
void EAGLView::framePresented() {
  informationView_->update();
  for (const auto& observer : frameObservers_) observer();
  if (inPaint_) return;
  frameFresh_ = true;
  update();
}

// ---------------------------------------------------------------- operations

void EAGLView::setShownSeries(std::shared_ptr<model::Series> series) {
  // Kept here and handed to the core only after the first layout; before that, resizeGL binds it.
  series_ = std::move(series);
  if (core_ && laidOut_) core_->setShownSeries(series_);
  showEmptyMessage();
}

void EAGLView::setBindingHandler(std::function<void()> handler) {
  bindingHandler_ = std::move(handler);
  if (core_) core_->setBindingHandler(bindingHandler_);
}

// The empty message needs no series and no failure. The information view needs a series, a core
// and the user's toggle.
void EAGLView::showEmptyMessage() {
  emptyLabel_->setVisible(!series_ && !failed_);
  informationView_->setVisible(series_ && core_ && informationVisible_);
}

void EAGLView::setInformationVisible(bool visible) {
  informationVisible_ = visible;
  showEmptyMessage();
}

bool EAGLView::shortcutsVisible() const { return shortcutsView_->isVisible(); }

// Centred and clamped at 0 when the list is larger than the view: a 400 px list in a 300 px view
// sits at x = 0.
void EAGLView::setShortcutsVisible(bool visible) {
  if (visible) {
    shortcutsView_->adjustSize();
    shortcutsView_->move(std::max(0, (width() - shortcutsView_->width()) / 2),
                         std::max(0, (height() - shortcutsView_->height()) / 2));
    shortcutsView_->raise();
  }
  shortcutsView_->setVisible(visible);
}

void EAGLView::setInteractionMode(int mode) {
  mode_ = mode;
  if (core_) core_->setInteractionMode(mode);
}

void EAGLView::setViewDirection(int selectedSegmentIndex) {
  // Before the first layout the direction is dropped, not stored.
  if (core_ && laidOut_) core_->setViewDirection(selectedSegmentIndex);
}

// Without a core the handler still receives a SavedPhoto carrying an error, so a waiting caller
// gets an answer.
void EAGLView::makeScreenShot() {
  if (core_) {
    core_->makeScreenShot();
  } else if (screenshotHandler_) {
    SavedPhoto nothing;
    nothing.error = "the view has no picture";
    screenshotHandler_(nothing);
  }
}

void EAGLView::updateMarkerPositions() {
  if (core_) core_->updateMarkerPositions();
}

void EAGLView::hideMarkerOverlays() {
  if (core_) core_->hideMarkerOverlays();
}

// Without a core, falls back to a 16x16 frame at the origin.
Rect EAGLView::marker1ImageFrame() const { return core_ ? core_->marker1Image().frame : Rect{0, 0, 16, 16}; }

// ---------------------------------------------------------------- overlays

void EAGLView::layoutChildren() {
  // Slider height is the smaller of 40 and the core's strip height, placed 5 px above the bottom
  // with 16 px side margins. In a 500x400 view with a 44 px strip, the slider gets (16, 355, 468,
  // 40).
  const int margin = 16;
  const int sliderHeight = std::min(40, static_cast<int>(RenderViewCore::kSliderStripHeight));
  slider_->setGeometry(margin, height() - sliderHeight - 5, std::max(0, width() - 2 * margin), sliderHeight);
  flashView_->setGeometry(rect());
  informationView_->setGeometry(rect());
  measurementView_->setGeometry(rect());
  emptyLabel_->setGeometry(rect());
  // Re-centres the list if it is open.
  if (shortcutsView_->isVisible()) setShortcutsVisible(true);
  if (failureLabel_) failureLabel_->setGeometry(rect());
}

// Child geometry is in logical units and follows every resize; resizeGL handles the core's own
// layout.
void EAGLView::resizeEvent(QResizeEvent* e) {
  QOpenGLWidget::resizeEvent(e);
  layoutChildren();
}

// Copies the core's slider, length label, stack caption and flash state into the child widgets,
// then notifies the handlers and observers.
void EAGLView::syncOverlays() {
  if (!core_) return;
  const qreal ratio = devicePixelRatioF();
  const SliderState& s = core_->slider();
  {
    // Blocks valueChanged, which would otherwise feed this value back into core_->sliderChanged.
    const QSignalBlocker block(slider_);
    // A slice range of 0 to 49 becomes slider positions 0 to 4900.
    slider_->setRange(static_cast<int>(std::lround(s.minimum * kSliderStepsPerSlice)),
                      static_cast<int>(std::lround(s.maximum * kSliderStepsPerSlice)));
    slider_->setValue(static_cast<int>(std::lround(s.value * kSliderStepsPerSlice)));
  }
  slider_->setVisible(!s.hidden);

  const LabelState& l = core_->lengthLabel();
  lengthLabel_->setText(QString::fromStdString(l.text));
  // The position arrives in drawable pixels and is divided by the ratio; width and height are used
  // as given.
  lengthLabel_->setGeometry(static_cast<int>(l.frame.x / ratio), static_cast<int>(l.frame.y / ratio),
                            static_cast<int>(l.frame.width), static_cast<int>(l.frame.height));
  lengthLabel_->setVisible(!l.hidden);

  showEmptyMessage();
  informationView_->update();
  measurementView_->update();
  if (overlaysChangedHandler_) overlaysChangedHandler_();
  tellSliceObservers();
  stackControl_->setCaption(series_ ? core_->stackCaption() : std::string());
  stackControl_->move((width() - stackControl_->width()) / 2, 8);
  if (stackControl_->isVisible()) stackControl_->raise();

  const FlashState& f = core_->flash();
  // The cast holds because the constructor creates flashView_ as a FlashView.
  static_cast<FlashView*>(flashView_)->setOpacity(f.opacity);
  flashView_->setVisible(!f.hidden);
  if (!f.hidden) flashView_->raise();
}

void EAGLView::tellSliceObservers() {
  for (const auto& observer : sliceObservers_) observer();
}

// Renders each visible overlay widget into the core's painter in list order: picture overlays
// first, then information, measurements and the length label, so later ones land on top.
void EAGLView::paintOverlays(QPainter& painter) {
  // The picture with its reference lines, information and measured length;
  // the slider and the flash are controls, not part of the picture.
  painter.save();
  // Widget positions are logical units; scaling by the ratio places them on a target measured in
  // drawable pixels.
  painter.scale(devicePixelRatioF(), devicePixelRatioF());
  std::vector<QWidget*> drawn;
  // Overlays that have been deleted leave null QPointers and are skipped.
  for (const QPointer<QWidget>& overlay : pictureOverlays_)
    if (overlay) drawn.push_back(overlay);
  for (QWidget* w : {informationView_, measurementView_, static_cast<QWidget*>(lengthLabel_)}) drawn.push_back(w);
  for (QWidget* w : drawn) {
    if (w->isVisible()) w->render(&painter, w->pos(), QRegion(), QWidget::DrawChildren);
  }
  painter.restore();
}

// ---------------------------------------------------------------- input

void EAGLView::scheduleLongPressTick() {
  // Arms the timer for the time left until the deadline and stops it when there is none. A
  // deadline already passed gives 0 ms, so it fires on the next event loop pass.
  if (!core_) return;
  if (const auto deadline = core_->recognizer().longPressDeadline()) {
    const double wait = std::max(0.0, *deadline - now());
    // Rounded up so the timer never fires before the deadline: 0.1234 s becomes 124 ms.
    longPressTimer_.start(static_cast<int>(std::ceil(wait * 1000)));
  } else {
    longPressTimer_.stop();
  }
}

bool EAGLView::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
      // Accepting the touch keeps Qt from synthesising mouse events too.
      e->accept();
      // Touches are consumed even without a core, so no mouse events are made from them.
      if (!core_) return true;
      GestureRecognizer& r = core_->recognizer();
      // All points of one event share the same timestamp.
      const double t = now();
      for (const QEventPoint& p : static_cast<QTouchEvent*>(e)->points()) {
        switch (p.state()) {
          case QEventPoint::Pressed:
            r.touchBegan(p.id(), toPoints(p.position()), t);
            break;
          case QEventPoint::Updated:
            r.touchMoved(p.id(), toPoints(p.position()), t);
            break;
          case QEventPoint::Released:
            r.touchEnded(p.id(), toPoints(p.position()), t);
            break;
          // Stationary points carry no change for the recogniser.
          default:
            break;
        }
      }
      scheduleLongPressTick();
      return true;
    }
    case QEvent::TouchCancel:
      e->accept();
      if (core_) core_->recognizer().touchesCancelled(now());
      scheduleLongPressTick();
      return true;
    default:
      return QOpenGLWidget::event(e);
  }
}

void EAGLView::mousePressEvent(QMouseEvent* e) {
  // Touch-screen mouse events are dropped; their touches already went through event().
  if (!core_ || fromTouchScreen(e)) return;
  setFocus(Qt::MouseFocusReason);
  if (shortcutsVisible()) {  // a click closes the list and does nothing else
    setShortcutsVisible(false);
    return;
  }
  // With Ctrl held, a left press starts the recogniser's drag zoom instead of a touch.
  core_->recognizer().mousePressed(buttonOf(e->button()), toPoints(e->position()),
                                   e->modifiers().testFlag(Qt::ControlModifier), now());
  scheduleLongPressTick();
}

void EAGLView::mouseDoubleClickEvent(QMouseEvent* e) {
  // The recogniser counts taps itself: the second press is just a press.
  mousePressEvent(e);
}

void EAGLView::mouseMoveEvent(QMouseEvent* e) {
  if (!core_ || fromTouchScreen(e)) return;
  const GesturePoint p = toPoints(e->position());
  // The pointer position goes to the core before the recogniser, so the value under the pointer
  // also updates while hovering.
  core_->pointAt({p.x, p.y});
  core_->recognizer().mouseMoved(p, now());
  scheduleLongPressTick();
}

void EAGLView::mouseReleaseEvent(QMouseEvent* e) {
  if (!core_ || fromTouchScreen(e)) return;
  core_->recognizer().mouseReleased(buttonOf(e->button()), toPoints(e->position()), now());
  scheduleLongPressTick();
}

void EAGLView::leaveEvent(QEvent* e) {
  if (core_) core_->clearPointer();
  QOpenGLWidget::leaveEvent(e);
}

void EAGLView::wheelEvent(QWheelEvent* e) {
  // Accepted even when ignored, so the wheel does not propagate to the parent.
  e->accept();
  if (!core_ || !series_) return;
  const int delta = e->angleDelta().y();
  if (e->modifiers().testFlag(Qt::ControlModifier)) {
    const GesturePoint p = toPoints(e->position());
    // The factor is the step raised to the notch count: +120 gives one step, -240 gives step^-2.
    core_->zoomAbout({p.x, p.y}, std::pow(RenderViewCore::kWheelZoomStep, static_cast<float>(delta) / 120.f));
    return;
  }
  // One slice per notch (120); a touchpad's small steps add up first.
  wheelRemainder_ += delta;
  // Integer division truncates toward zero. Deltas of 40, 40 and 50 add up to 130, giving one
  // notch with 10 carried over; -130 gives -1 notch with -10 carried.
  const int notches = wheelRemainder_ / 120;
  wheelRemainder_ -= notches * 120;
  // Rolling the wheel towards oneself goes on through the stack.
  if (notches != 0) core_->stepSlice(-notches);
}

void EAGLView::keyPressEvent(QKeyEvent* e) {
  const ViewerCommand command = commandForKey(e->key(), e->modifiers(), e->text());
  // Keys not taken go to the base class, so the parent can still see them.
  if (command == ViewerCommand::None || !runCommand(command)) QOpenGLWidget::keyPressEvent(e);
}

// The external handler is asked first. The view's own toggles then work without a core. Slice,
// zoom, mode and preset commands need a core, a series and the first layout.
bool EAGLView::runCommand(ViewerCommand command) {
  if (commandHandler_ && commandHandler_(command)) return true;
  switch (command) {
    case ViewerCommand::ShowShortcuts:
      setShortcutsVisible(!shortcutsVisible());
      return true;
    case ViewerCommand::CloseShortcuts:
      // Returns false when the list is closed, so the key falls through to the parent.
      if (!shortcutsVisible()) return false;
      setShortcutsVisible(false);
      return true;
    case ViewerCommand::ToggleInformation:
      setInformationVisible(!informationVisible_);
      return true;
    default:
      break;
  }
  if (!core_ || !series_ || !laidOut_) return false;
  switch (command) {
    case ViewerCommand::NextSlice:
      core_->stepSlice(1);
      return true;
    case ViewerCommand::PreviousSlice:
      core_->stepSlice(-1);
      return true;
    case ViewerCommand::PageForward:
      core_->stepSlice(10);
      return true;
    case ViewerCommand::PageBack:
      core_->stepSlice(-10);
      return true;
    case ViewerCommand::FirstSlice:
      core_->firstSlice();
      return true;
    case ViewerCommand::LastSlice:
      core_->lastSlice();
      return true;
    case ViewerCommand::ZoomIn:
      core_->zoomBy(RenderViewCore::kKeyZoomStep);
      return true;
    case ViewerCommand::ZoomOut:
      core_->zoomBy(1 / RenderViewCore::kKeyZoomStep);
      return true;
    case ViewerCommand::ResetView:
      core_->fitImage();
      return true;
    case ViewerCommand::ModeNavigate:
      setInteractionMode(InteractionModeNavigation);
      return true;
    case ViewerCommand::ModeWindow:
      setInteractionMode(InteractionModeWindowLevel);
      return true;
    case ViewerCommand::ModeMeasure:
      setInteractionMode(InteractionModeMeasurement);
      return true;
    case ViewerCommand::PresetSoftTissue:
      // The core's result is returned as is, so a preset it refuses leaves the key unhandled.
      return core_->applyWindowPreset(WindowPreset::SoftTissue);
    case ViewerCommand::PresetLung:
      return core_->applyWindowPreset(WindowPreset::Lung);
    case ViewerCommand::PresetBone:
      return core_->applyWindowPreset(WindowPreset::Bone);
    case ViewerCommand::PresetBrain:
      return core_->applyWindowPreset(WindowPreset::Brain);
    case ViewerCommand::ImageWindow:
      return core_->applyImageWindow();
    case ViewerCommand::DeleteMeasurement:
      return core_->deleteSelectedMeasurement();
    case ViewerCommand::NextVolume:
      return stepStack(1);
    case ViewerCommand::PreviousVolume:
      return stepStack(-1);
    default:
      return false;
  }
}

bool EAGLView::stepStack(int delta) {
  // The handler is told only after a real step.
  if (!core_ || !series_ || !laidOut_ || core_->stackCount() < 2) return false;
  core_->stepStack(delta);
  if (stackChangedHandler_) stackChangedHandler_();
  return true;
}

}  // namespace viewer
