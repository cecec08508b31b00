#include "viewer/EAGLView.h"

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

#include "model/Series.h"
#include "platform/Log.h"

namespace viewer {

namespace {

// White cover after a screenshot, fading with the core's flash opacity.
class FlashView : public QWidget {
 public:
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
    white.setAlphaF(std::clamp(opacity_, 0.f, 1.f));
    p.fillRect(rect(), white);
  }

 private:
  float opacity_ = 0;
};

bool fromTouchScreen(const QInputEvent* e) {
  return e->device() && e->device()->type() == QInputDevice::DeviceType::TouchScreen;
}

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
  bool makeCurrent() override {
    view_.makeCurrent();
    return view_.context() && QOpenGLContext::currentContext() == view_.context();
  }
  render::DrawableSize size() const override {
    const qreal ratio = view_.devicePixelRatioF();
    return {static_cast<int>(view_.width() * ratio), static_cast<int>(view_.height() * ratio)};
  }
  void present() override { view_.framePresented(); }
  unsigned int framebuffer() const override { return view_.defaultFramebufferObject(); }

 private:
  EAGLView& view_;
};

EAGLView::EAGLView(QWidget* parent) : QOpenGLWidget(parent), surface_(std::make_unique<Surface>(*this)) {
  // The renderer draws on demand, also outside paintGL: keep the frame.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  setAttribute(Qt::WA_AcceptTouchEvents);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(160, 160);
  clock_.start();

  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setFocusPolicy(Qt::NoFocus);
  slider_->setTracking(true);
  slider_->hide();
  QObject::connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    if (core_) core_->sliderChanged(static_cast<float>(value) / kSliderStepsPerSlice);
  });

  lengthLabel_ = new QLabel(this);
  lengthLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  lengthLabel_->setStyleSheet("QLabel { color: white; background: rgba(0, 0, 0, 140); padding: 2px 4px; }");
  lengthLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
  lengthLabel_->hide();

  flashView_ = new FlashView(this);

  flashTimer_.setInterval(RenderViewCore::kFlashIntervalMs);
  QObject::connect(&flashTimer_, &QTimer::timeout, this, [this] {
    if (core_) core_->updateScreenshotFlash();
  });
  longPressTimer_.setSingleShot(true);
  QObject::connect(&longPressTimer_, &QTimer::timeout, this, [this] {
    if (core_) core_->recognizer().tick(now());
    scheduleLongPressTick();
  });
}

EAGLView::~EAGLView() { releaseCore(); }

void EAGLView::releaseCore() {
  if (!core_) return;
  // The renderer frees its GL objects in the widget's context.
  makeCurrent();
  core_.reset();
  doneCurrent();
}

double EAGLView::now() const { return static_cast<double>(clock_.nsecsElapsed()) / 1e9; }

GesturePoint EAGLView::toPoints(const QPointF& p) const {
  // Screen points are drawable pixels.
  const qreal ratio = devicePixelRatioF();
  return {static_cast<float>(p.x() * ratio), static_cast<float>(p.y() * ratio)};
}

// ---------------------------------------------------------------- GL life cycle

void EAGLView::initializeGL() {
  releaseCore();  // a new context (the widget moved to another window)
  laidOut_ = false;
  core_ = RenderViewCore::create(*surface_, render::bundleResourceLocator(), album_);
  if (!core_) {
    failed_ = true;
    platform::log("The render view has no renderer: OpenGL ES 2.0 is not available");
    if (!failureLabel_) {
      failureLabel_ = new QLabel(tr("This series cannot be shown: OpenGL ES 2.0 is not available."), this);
      failureLabel_->setAlignment(Qt::AlignCenter);
      failureLabel_->setStyleSheet("QLabel { color: white; }");
      failureLabel_->setWordWrap(true);
    }
    failureLabel_->setGeometry(rect());
    failureLabel_->show();
    return;
  }
  failed_ = false;
  if (failureLabel_) failureLabel_->hide();
  QObject::disconnect(contextConnection_);
  if (QOpenGLContext* ctx = context()) {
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
  if (mode_) core_->setInteractionMode(*mode_);
}

void EAGLView::resizeGL(int, int) {
  if (!core_) return;
  core_->layoutSubviews();
  // A desktop window changes size without turning: keep the length label
  // (and the overlays) at the markers, which moved on the screen.
  core_->updateMarkerPositions();
  if (!laidOut_) {
    laidOut_ = true;
    // Bound after the first layout: its camera fit would otherwise replace
    // the stored pan and zoom of the series.
    if (series_) core_->setShownSeries(series_);
    syncOverlays();
  }
}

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
  inPaint_ = true;
  core_->drawView();
  inPaint_ = false;
  frameFresh_ = false;
}

void EAGLView::framePresented() {
  if (inPaint_) return;
  frameFresh_ = true;
  update();
}

// ---------------------------------------------------------------- operations

void EAGLView::setShownSeries(std::shared_ptr<model::Series> series) {
  series_ = std::move(series);
  if (core_ && laidOut_) core_->setShownSeries(series_);
}

void EAGLView::setInteractionMode(int mode) {
  mode_ = mode;
  if (core_) core_->setInteractionMode(mode);
}

void EAGLView::setViewDirection(int selectedSegmentIndex) {
  if (core_ && laidOut_) core_->setViewDirection(selectedSegmentIndex);
}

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

Rect EAGLView::marker1ImageFrame() const { return core_ ? core_->marker1Image().frame : Rect{0, 0, 16, 16}; }

// ---------------------------------------------------------------- overlays

void EAGLView::layoutChildren() {
  const int margin = 16;
  const int sliderHeight = std::min(40, static_cast<int>(RenderViewCore::kSliderStripHeight));
  slider_->setGeometry(margin, height() - sliderHeight - 5, std::max(0, width() - 2 * margin), sliderHeight);
  flashView_->setGeometry(rect());
  if (failureLabel_) failureLabel_->setGeometry(rect());
}

void EAGLView::resizeEvent(QResizeEvent* e) {
  QOpenGLWidget::resizeEvent(e);
  layoutChildren();
}

void EAGLView::syncOverlays() {
  if (!core_) return;
  const qreal ratio = devicePixelRatioF();
  const SliderState& s = core_->slider();
  {
    const QSignalBlocker block(slider_);
    slider_->setRange(static_cast<int>(std::lround(s.minimum * kSliderStepsPerSlice)),
                      static_cast<int>(std::lround(s.maximum * kSliderStepsPerSlice)));
    slider_->setValue(static_cast<int>(std::lround(s.value * kSliderStepsPerSlice)));
  }
  slider_->setVisible(!s.hidden);

  const LabelState& l = core_->lengthLabel();
  lengthLabel_->setText(QString::fromStdString(l.text));
  lengthLabel_->setGeometry(static_cast<int>(l.frame.x / ratio), static_cast<int>(l.frame.y / ratio),
                            static_cast<int>(l.frame.width), static_cast<int>(l.frame.height));
  lengthLabel_->setVisible(!l.hidden);

  const FlashState& f = core_->flash();
  static_cast<FlashView*>(flashView_)->setOpacity(f.opacity);
  flashView_->setVisible(!f.hidden);
  if (!f.hidden) flashView_->raise();
}

void EAGLView::paintOverlays(QPainter& painter) {
  // The slider and the length label over the picture (the flash is not
  // part of what was on display).
  painter.save();
  painter.scale(devicePixelRatioF(), devicePixelRatioF());
  for (QWidget* w : {static_cast<QWidget*>(slider_), static_cast<QWidget*>(lengthLabel_)}) {
    if (w->isVisible()) w->render(&painter, w->pos(), QRegion(), QWidget::DrawChildren);
  }
  painter.restore();
}

// ---------------------------------------------------------------- input

void EAGLView::scheduleLongPressTick() {
  if (!core_) return;
  if (const auto deadline = core_->recognizer().longPressDeadline()) {
    const double wait = std::max(0.0, *deadline - now());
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
      if (!core_) return true;
      GestureRecognizer& r = core_->recognizer();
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
  if (!core_ || fromTouchScreen(e)) return;
  setFocus(Qt::MouseFocusReason);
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
  core_->recognizer().mouseMoved(toPoints(e->position()), now());
  scheduleLongPressTick();
}

void EAGLView::mouseReleaseEvent(QMouseEvent* e) {
  if (!core_ || fromTouchScreen(e)) return;
  core_->recognizer().mouseReleased(buttonOf(e->button()), toPoints(e->position()), now());
  scheduleLongPressTick();
}

void EAGLView::wheelEvent(QWheelEvent* e) {
  if (!core_) return;
  const float notches = static_cast<float>(e->angleDelta().y()) / 120.f;
  core_->recognizer().wheel(toPoints(e->position()), notches, now());
  e->accept();
}

void EAGLView::keyPressEvent(QKeyEvent* e) {
  if (!core_) return QOpenGLWidget::keyPressEvent(e);
  switch (e->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up:
      core_->stepSlice(1);
      return;
    case Qt::Key_Left:
    case Qt::Key_Down:
      core_->stepSlice(-1);
      return;
    case Qt::Key_PageUp:
      core_->stepSlice(10);
      return;
    case Qt::Key_PageDown:
      core_->stepSlice(-10);
      return;
    default:
      QOpenGLWidget::keyPressEvent(e);
  }
}

}  // namespace viewer
