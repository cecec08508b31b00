#pragma once
// The render view's behaviour without the widget: it owns the renderer and
// the gesture recogniser, turns gestures into renderer operations by
// interaction mode, keeps the slider, the length label and the marker
// overlays as plain state, and takes screenshots with their flash. EAGLView
// (the widget) mirrors that state onto its child widgets; tests drive it
// with a headless drawable.
//
// Every call is made on the thread that owns the drawable's context.
#include <QImage>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "render/ES2Renderer.h"
#include "viewer/GestureRecognizer.h"
#include "viewer/ImageOverlay.h"
#include "viewer/MeasurementSession.h"
#include "viewer/PatientOrientation.h"
#include "viewer/PhotoAlbum.h"
#include "viewer/SliceSampler.h"
#include "viewer/ViewStateSink.h"
#include "viewer/WindowControl.h"

class QPainter;

namespace model {
class Series;
}

namespace viewer {

enum InteractionMode : int {
  InteractionModeNavigation = 0,
  InteractionModeWindowLevel = 1,
  InteractionModeMeasurement = 2,
};

// What the current drag moves.
enum PanTarget : int {
  PanTargetNone = 0,
  PanTargetCamera = 1,
  PanTargetWindowLevel = 2,
  PanTargetMarker1 = 3,
  PanTargetMarker2 = 4,
  PanTargetCrosshair = 5,
};

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct SliderState {
  bool hidden = true;
  float minimum = 0;
  float maximum = 0;
  float value = 0;
};

struct LabelState {
  bool hidden = true;
  std::string text;
  Rect frame{0, 0, 120, 24};
};

struct OverlayState {
  bool hidden = true;
  Rect frame{0, 0, 16, 16};
};

// A kept measurement (or the one being drawn) as the view shows it, in
// drawable pixels.
struct MeasurementItem {
  int index = -1;  // in the session's list; -1 for the one being drawn
  render::MeasurementKind kind = render::MeasurementKind::Length;
  std::vector<render::Point> points;
  std::vector<render::Point> handles;  // empty unless selected
  bool selected = false;
  std::vector<std::string> label;
  render::Point labelAt;
};

struct FlashState {
  bool hidden = true;
  float opacity = 0;
  bool timerRunning = false;
};

class RenderViewCore {
 public:
  // Gesture sizes are logical points (see setPixelsPerPoint).
  static constexpr float kSliderStripHeight = 50;  // bottom strip kept for the slider
  static constexpr float kHitBoxHalfSide = 30;
  static constexpr float kMarkerOverlaySize = 16;
  static constexpr float kMeasurementHandleRadius = 8;  // points around a handle or line that take a press
  static constexpr float kKeyZoomStep = 1.25f;  // + and - keys
  static constexpr float kWheelZoomStep = 1.1f;  // per Ctrl + wheel notch
  static constexpr float kFlashOpacity = 0.9f;
  static constexpr float kFlashStep = 0.1f;
  static constexpr int kFlashIntervalMs = 25;

  struct Callbacks {
    // Slider, length label, marker overlays or flash changed.
    std::function<void()> overlaysChanged;
    // Start (restarting it) or stop the repeating flash timer that calls
    // updateScreenshotFlash() every kFlashIntervalMs.
    std::function<void(bool run)> flashTimer;
    // Paints the information on the image and the length label over a
    // screenshot, in view points (no controls).
    std::function<void(QPainter&)> paintOverlays;
    // A screenshot was saved, or could not be.
    std::function<void(const SavedPhoto&)> screenshotTaken;
  };

  // Null when the renderer cannot be created on the drawable.
  static std::unique_ptr<RenderViewCore> create(render::Drawable& drawable,
                                                render::ResourceLocator resources = render::bundleResourceLocator(),
                                                PhotoAlbum album = PhotoAlbum());
  RenderViewCore(const RenderViewCore&) = delete;
  RenderViewCore& operator=(const RenderViewCore&) = delete;

  void setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
  render::ES2Renderer& renderer() { return *renderer_; }
  GestureRecognizer& recognizer() { return recognizer_; }
  render::Drawable& drawable() { return *drawable_; }

  // Layout pass: resizes the renderer to the drawable, then draws.
  void layoutSubviews();
  void drawView();

  void setShownSeries(std::shared_ptr<model::Series> series);
  const std::shared_ptr<model::Series>& shownSeries() const { return shownSeries_; }
  // Where this view's window, zoom, pan, slices and direction go: the
  // series' stored state, or the view's own copy (ViewStateSink.h).
  ViewStateSink& viewState() { return viewState_; }
  // Told when a series is about to be bound, after viewState() names it and
  // before the stored state is read (views sharing a series settle which
  // one writes the stored state).
  void setBindingHandler(std::function<void()> handler) { bindingHandler_ = std::move(handler); }

  int interactionMode() const { return interactionMode_; }
  void setInteractionMode(int mode);
  // The direction control's selected segment (0 axial, 1 sagittal, 2 coronal).
  void setViewDirection(int selectedSegmentIndex);

  const SliderState& slider() const { return slider_; }
  void updateSliderRange();
  void sliderChanged(float value);
  // Keyboard paging: moves the slider by whole slices within the stack.
  void stepSlice(int delta);

  const LabelState& lengthLabel() const { return lengthLabel_; }
  const OverlayState& marker1Image() const { return marker1Image_; }
  const OverlayState& marker2Image() const { return marker2Image_; }
  void updateMarkerPositions();
  void updateLengthLabel();
  void hideMarkerOverlays();

  // Saves the rendered picture with the overlays to the album and flashes.
  void makeScreenShot();
  // The drawing surface as an image, rows as read back (bottom-up).
  QImage captureGLImage();
  void updateScreenshotFlash();
  const FlashState& flash() const { return flash_; }
  const PhotoAlbum& album() const { return album_; }

  // Hit box test in drawable pixels for a 60 by 60 point box at pixelsPerPoint.
  static bool isPointTouched(render::Point touch, render::Point reference, float pixelsPerPoint = 1);

  // Screen positions are drawable pixels; gesture sizes are logical points
  // scaled by this ratio (2 on a 2x screen).
  void setPixelsPerPoint(float ratio);
  float pixelsPerPoint() const { return pixelsPerPoint_; }

  // Desktop habits: wheel paging, zoom about a point, first and last slice,
  // fit to the view.
  void firstSlice();
  void lastSlice();
  // The world point under p stays under p.
  void zoomAbout(render::Point p, float factor);
  void zoomBy(float factor);  // about the view's centre
  // The whole image in view in both dimensions, centred; renders. A double
  // tap in navigation mode and a newly shown series do this.
  void fitImage();

  // Information on the image.
  OverlayContent overlay() const;
  // The value under a screen point (hover, long press); none outside the image.
  void pointAt(render::Point p);
  void clearPointer();
  std::optional<PointerValue> pointer() const;
  const SeriesOrientation& orientation() const { return orientation_; }
  // Fewer than two slice positions, or none stated: the acquired images
  // only, no reformats.
  bool hasReformats() const;

  // The volumes of a 4-D series or the blocks of one series: how many, which
  // is shown (0-based) and what people read for it ("Volume 3/21 · b 1000";
  // empty for one stack). Showing another keeps direction and slice where
  // its geometry is the same; renders.
  int stackCount() const { return renderer_->stackCount(); }
  int shownStack() const { return renderer_->shownStack(); }
  std::string stackCaption() const;
  void showStack(int stack);
  void stepStack(int delta);  // wraps around at either end

  WindowControl& window() { return *window_; }
  // The CT presets (nothing for other modalities) and the image's own
  // window (nothing when it has none); both render.
  bool applyWindowPreset(WindowPreset preset);
  bool applyImageWindow();

  // The four gesture targets (the recogniser calls them).
  void handlePanning(const GestureEvent& e);
  void handlePinch(const GestureEvent& e);
  void handleTap(const GestureEvent& e);
  void handleLongPress(const GestureEvent& e);

  // --- kept measurements (measure mode with a tool) ---
  MeasurementSession& measurements() { return measurements_; }
  // Shows what another view of the series changed in its measurements.
  void refreshMeasurements();
  const MeasurementSession& measurements() const { return measurements_; }
  // The kind the next measurement gets; none: measure mode places the two
  // markers of a quick length, as it always did.
  void setMeasureTool(std::optional<render::MeasurementKind> tool);
  bool deleteSelectedMeasurement();
  // Shows the measurement's stack and slice and selects it.
  void showMeasurement(int index);
  // Those of the shown slice, and the one being drawn.
  std::vector<MeasurementItem> measurementItems() const;
  Place place() const;

  // --- thick slab and cine ---
  void setSlab(const render::SlabSettings& slab);
  // The next slice, the first after the last.
  void advanceCine();

  PanTarget panTarget() const { return panTarget_; }
  render::Point panReference() const { return panReference_; }
  float pinchStartScale() const { return pinchStartScale_; }

 private:
  RenderViewCore(render::Drawable& drawable, PhotoAlbum album);
  void dispatch(const GestureEvent& e);
  bool routeToMeasurements(const GestureEvent& e);
  render::PlanePoint planePoint(render::Point p) const;
  bool inSliderStrip(render::Point location) const;
  void clearMarkers();
  void notify();
  void learnSeries(const model::Series* series);
  void learnPositions();  // of the shown stack's acquired slices
  std::optional<double> slicePosition() const;
  std::string sliceFilePath() const;  // of the shown slice; empty without a well-formed UID
  bool sliceMissing() const;

  render::Drawable* drawable_;
  ViewStateSink viewState_;  // outlives the renderer that reports to it
  std::function<void()> bindingHandler_;
  std::unique_ptr<render::ES2Renderer> renderer_;
  PhotoAlbum album_;
  Callbacks callbacks_;
  GestureRecognizer recognizer_;
  std::shared_ptr<model::Series> shownSeries_;
  int interactionMode_ = InteractionModeNavigation;
  SliderState slider_;
  LabelState lengthLabel_;
  OverlayState marker1Image_;
  OverlayState marker2Image_;
  FlashState flash_;
  // Gesture state kept between the callbacks of one drag or pinch.
  PanTarget panTarget_ = PanTargetNone;
  render::Point panReference_;
  render::DragScale panSteps_;  // of the window/level drag under way
  float pinchStartScale_ = 1;
  float pixelsPerPoint_ = 1;
  std::unique_ptr<WindowControl> window_;  // over renderer_
  // What the overlay needs of the bound series, taken when it is bound.
  SeriesInformation information_;
  SeriesOrientation orientation_;
  bool hasReformats_ = true;
  // The camera as the last fit left it: while it is unchanged (the user has
  // not zoomed or panned), a new view size fits the image again.
  struct FittedCamera {
    int direction = -1;
    render::Vector3f eye{};
    float scale = 0;
  };
  std::optional<FittedCamera> fitted_;
  bool stillFitted() const;
  std::vector<double> acquiredPositions_;  // per acquired slice, ascending; empty when unknown
  std::array<float, 3> sliceSpacing_{};
  std::optional<render::Point> pointerAt_;
  MeasurementSession measurements_;
};

}  // namespace viewer
