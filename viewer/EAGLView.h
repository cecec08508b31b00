#pragma once
// The render view: an OpenGL widget that hosts the slice renderer. It feeds
// touch and mouse events to the gesture recogniser of its RenderViewCore,
// pages slices with the wheel (Ctrl + wheel zooms about the pointer), runs
// the keyboard's commands, shows the core's slider, length label, screenshot
// flash and the information on the image as child widgets, and draws on
// demand (no frame timer). An empty view asks for a series.
//
// The GL context exists from the first show on; a series or mode handed over
// before is kept and applied once the context and the first layout exist, so
// the first layout's camera fit cannot overwrite the series' stored view.
#include <QElapsedTimer>
#include <QPointer>
#include <QOpenGLWidget>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "viewer/PhotoAlbum.h"
#include "viewer/RenderViewCore.h"
#include "viewer/ViewerKeys.h"

class QLabel;
class QSlider;

namespace model {
class Series;
}

namespace viewer {

class StackControl;

class EAGLView : public QOpenGLWidget {
 public:
  // Slider positions per slice: the slider carries fractions of a slice.
  static constexpr int kSliderStepsPerSlice = 100;

  explicit EAGLView(QWidget* parent = nullptr);
  ~EAGLView() override;

  // The behaviour behind the widget; null before the first show and when
  // the renderer could not be created (then the view shows why).
  RenderViewCore* core() const { return core_.get(); }
  bool rendererFailed() const { return failed_; }

  void setShownSeries(std::shared_ptr<model::Series> series);
  const std::shared_ptr<model::Series>& shownSeries() const { return series_; }
  void setInteractionMode(int mode);
  int interactionMode() const { return mode_.value_or(InteractionModeNavigation); }
  // Target of the direction control: its selected segment index.
  void setViewDirection(int selectedSegmentIndex);
  void makeScreenShot();
  void updateMarkerPositions();
  void hideMarkerOverlays();
  Rect marker1ImageFrame() const;

  // The album screenshots go to; set before the first show.
  void setPhotoAlbum(PhotoAlbum album) { album_ = std::move(album); }
  void setScreenshotHandler(std::function<void(const SavedPhoto&)> handler) { screenshotHandler_ = std::move(handler); }

  // Commands the screen carries out (modes, the information toggle): the
  // handler returns whether it took the command.
  void setCommandHandler(std::function<bool(ViewerCommand)> handler) { commandHandler_ = std::move(handler); }
  // Runs a keyboard command: the view's own, or the screen's through the handler.
  bool runCommand(ViewerCommand command);

  // Information on the image (corners, edge letters, scale bar, value under
  // the pointer), drawn over the picture.
  void setInformationVisible(bool visible);
  bool informationVisible() const { return informationVisible_; }
  void setShortcutsVisible(bool visible);
  bool shortcutsVisible() const;

  QSlider* slider() const { return slider_; }
  QLabel* lengthLabel() const { return lengthLabel_; }
  QWidget* flashView() const { return flashView_; }
  QWidget* informationView() const { return informationView_; }
  QLabel* emptyLabel() const { return emptyLabel_; }
  QLabel* shortcutsView() const { return shortcutsView_; }
  StackControl* stackControl() const { return stackControl_; }
  // Told after the shown volume or block changed (its directions may differ).
  void setStackChangedHandler(std::function<void()> handler) { stackChangedHandler_ = std::move(handler); }
  // Steps through the volumes or blocks (wrapping); false for a series of one.
  bool stepStack(int delta);
  QWidget* measurementView() const { return measurementView_; }
  // Told after the core's overlays changed (paging, measuring, ...).
  void setOverlaysChangedHandler(std::function<void()> handler) { overlaysChangedHandler_ = std::move(handler); }
  // Also told after the overlays changed or the slider moved (views that
  // follow this one's slice).
  void addSliceObserver(std::function<void()> observer) { sliceObservers_.push_back(std::move(observer)); }
  // Told after every frame drawn (zoom, pan and window are in it).
  void addFrameObserver(std::function<void()> observer) { frameObservers_.push_back(std::move(observer)); }
  // Told just before the core binds a series (RenderViewCore::setBindingHandler).
  void setBindingHandler(std::function<void()> handler);
  // A child drawn over the picture that belongs in its screenshots (the
  // reference lines), painted under the information and the measurements.
  void addPictureOverlay(QWidget* overlay) { pictureOverlays_.push_back(overlay); }

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  class Surface;
  void releaseCore();
  void framePresented();
  void syncOverlays();
  void layoutChildren();
  void paintOverlays(QPainter& painter);
  void scheduleLongPressTick();
  double now() const;
  GesturePoint toPoints(const QPointF& p) const;
  void showEmptyMessage();

  std::unique_ptr<Surface> surface_;
  std::unique_ptr<RenderViewCore> core_;
  bool failed_ = false;
  bool laidOut_ = false;
  bool frameFresh_ = false;
  bool inPaint_ = false;
  std::shared_ptr<model::Series> series_;
  std::optional<int> mode_;
  PhotoAlbum album_;
  std::function<void(const SavedPhoto&)> screenshotHandler_;
  QElapsedTimer clock_;
  QMetaObject::Connection contextConnection_;
  QTimer flashTimer_;
  QTimer longPressTimer_;
  // Children (owned through Qt parenthood).
  QSlider* slider_ = nullptr;
  QLabel* lengthLabel_ = nullptr;
  QWidget* flashView_ = nullptr;
  QLabel* failureLabel_ = nullptr;
  QWidget* informationView_ = nullptr;
  QLabel* emptyLabel_ = nullptr;
  QLabel* shortcutsView_ = nullptr;
  StackControl* stackControl_ = nullptr;
  std::function<void()> stackChangedHandler_;
  QWidget* measurementView_ = nullptr;
  std::function<void()> overlaysChangedHandler_;
  std::vector<std::function<void()>> sliceObservers_;
  std::vector<std::function<void()>> frameObservers_;
  std::function<void()> bindingHandler_;
  std::vector<QPointer<QWidget>> pictureOverlays_;
  void tellSliceObservers();
  bool informationVisible_ = true;
  int wheelRemainder_ = 0;  // eighths of a degree not yet paged
  std::function<bool(ViewerCommand)> commandHandler_;
};

}  // namespace viewer
