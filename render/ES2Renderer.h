#pragma once
// ES2Renderer: shows one of the three slice stacks of a stored series with
// OpenGL ES 2.0, with window/level, pan and zoom, a crosshair linking the
// three directions and a two-point measurement.
//
// Using it (all calls on the thread that owns the drawable's context):
//   auto r = ES2Renderer::create(drawable);        // null when GL set-up fails
//   r->resizeFromLayer(drawable);                  // after every size change;
//                                                  // the first one fits the camera
//   r->setShownSeries(series);                     // restores the stored view, loads, draws
//   r->setSlice(i); r->setViewDirection(d); ...    // then r->render() where noted
//
// Coordinates: screen points are drawable pixels, origin top-left, y down.
// World points are millimetres in the plane of the current direction, y up;
// the image covers [0, extX] × [0, extY] with its first row at the top.
// Directions are the three stored stacks: 0 the acquired slices ("a_"),
// 1 "s_" (file i = acquired column i), 2 "c_" (file i = acquired row i);
// the names (ViewDirection) fit an axial acquisition. Which plane a stack
// shows, and how a reformat is turned to show it in the plane's standard
// orientation, is the series' StackOrientation: sizes, spacings, pixels
// and the crosshair here are those of the image as shown; the slice file
// keeps its stored layout (storedPixel maps between the two).
//
// Every view change made while a series is bound is reported to a
// ViewChangeSink; unless another is given, one that writes it straight to the
// series' ViewerState (attributes only; the caller saves the store). A series
// without a ViewerState is shown with window 0/1 and nothing is reported. A series
// whose window the user never chose gets its first window from its header
// values (WindowMapping.h: initialWindow); the window setters below record
// a choice, resetWindowToInitial takes it back.
//
// Samples: the slice files hold stored 16-bit values; the series' header
// values say whether they are signed, how they map to modality units and
// whether MONOCHROME1 inverts them. Slices whose samples fit in 12 bits are
// windowed in the slice shader as they are drawn; wider ones by an
// off-screen pass (WindowPass) into greys; where the fragment stage has no
// highp floats, on the CPU (RendererOptions::windowOnCpu). Every path gives
// each stored value v the grey round(clamp((v - (c - w/2)) / w, 0, 1) · 255).
//
// Which calls draw by themselves: resetCamera, setSlice (with a series
// bound), setShownSeries, render. Every other change needs a render().
//
// On screen: create the renderer once the widget's context exists, and let
// the widget's Drawable return its own framebuffer; drawing happens from any
// of the calls above, not only from the widget's paint handler, so the
// Drawable's makeCurrent() must bind the widget's context and present() ask
// for the widget to be shown again. GL objects are released in the
// destructor (it makes the context current first).
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/StackList.h"
#include "render/Drawable.h"
#include "model/ReformatAxis.h"
#include "render/Math.h"
#include "render/ViewChangeSink.h"
#include "render/SliceCamera.h"
#include "render/SliceTexture.h"
#include "render/Slab.h"
#include "render/StackOrientation.h"
#include "render/WindowMapping.h"
#include "render/WindowPass.h"

namespace model {
class Series;
class ViewerState;
}  // namespace model

namespace render {

enum ViewDirection : int { ViewDirectionAxial = 0, ViewDirectionSagittal = 1, ViewDirectionCoronal = 2 };

// Finds an application resource by name and type ("Shader", "vsh") and
// returns its path; the default searches the application's resources.
using ResourceLocator = std::function<std::optional<std::string>(const std::string& name, const std::string& type)>;
ResourceLocator bundleResourceLocator();

struct RendererOptions {
  // Window the samples on the CPU into an 8-bit texture (redone at every
  // window change) instead of in the shader. Chosen by itself where the
  // fragment stage has no highp float; forcing it is for tests and for
  // checking a device's picture (TAVRIN_CPU_WINDOW=1 does the same).
  bool windowOnCpu = false;
};

class ES2Renderer {
 public:
  // Makes the drawable's context current, builds the programs from the
  // resources "Shader", "WholeSampleShader", "WindowedShader" (only the last
  // when windowing on the CPU), "CrossShader", "MarkerShader" (.vsh/.fsh)
  // and the "MarkerPoint" png sprite. Null when the context can't be made current or
  // a program fails. The drawable must outlive the renderer.
  static std::unique_ptr<ES2Renderer> create(Drawable& drawable, ResourceLocator resources = bundleResourceLocator(),
                                             RendererOptions options = {});
  static std::unique_ptr<ES2Renderer> create(Drawable& drawable, RendererOptions options) {
    return create(drawable, bundleResourceLocator(), options);
  }
  ~ES2Renderer();
  ES2Renderer(const ES2Renderer&) = delete;
  ES2Renderer& operator=(const ES2Renderer&) = delete;

  // --- drawing ---
  // Sizes the colour buffer to the drawable and rebuilds the screen
  // matrices; the first successful call also resets the camera. False (and
  // nothing changed) when the framebuffer is incomplete.
  bool resizeFromLayer(Drawable& drawable);
  // Clears to black, draws slice, crosshair, measuring line and markers when
  // a series is bound, and presents. Leaves the frame's framebuffer bound, so
  // glReadPixels right after reads the frame (rows bottom-up).
  void render();
  int backingWidth() const { return _backingWidth; }
  int backingHeight() const { return _backingHeight; }

  // Where view changes go from now on; null: the bound series' ViewerState
  // (the default). The sink must outlive the renderer or be replaced first.
  void setViewChangeSink(ViewChangeSink* sink) { _sink = sink ? sink : &_stateWriter; }

  // Window/level in stored sample units (what the ViewerState keeps);
  // written through, width raised to at least 1, no render.
  float windowCenter() const { return _windowCenter; }
  void setWindowCenter(float center);
  float windowWidth() const { return _windowWidth; }
  void setWindowWidth(float width);
  // The same window in modality units (HU for CT), for showing and typing.
  Window windowInModalityUnits() const;
  void setWindowInModalityUnits(const Window& window);  // written through, no render
  // Keys 1-4 and the viewer's menu: a CT preset, or the series' own first
  // window (the image's window, else the fallbacks of initialWindow). No render.
  void applyWindowPreset(WindowPreset preset);
  void resetWindowToInitial();
  InitialWindow initialWindowOfShownSeries() const;
  // Stored units per point of a window/level drag starting now, across a
  // view that is viewPoints long (WindowMapping.h: dragScale).
  DragScale windowDragScale(float viewPoints) const;
  // Header values of the bound series (defaults when none is bound).
  const PixelFormat& pixelFormat() const { return _pixelFormat; }
  // True when the whole picture is windowed on the CPU (no highp in the
  // fragment stage, or forced).
  bool windowsOnCpu() const { return _options.windowOnCpu; }

  // Drawable pixels per logical point: 2 on a 2x screen. The crosshair and
  // the measuring line are kOverlayLinePoints wide, with a dark edge.
  static constexpr float kOverlayLinePoints = 2;
  void setPixelsPerPoint(float ratio) { _pixelsPerPoint = ratio > 0 ? ratio : 1; }

  // --- series binding ---
  // Binds a series (or none: the frame becomes black), restores its view
  // from the ViewerState or initialises and stores one, loads the current
  // slice and renders.
  void setShownSeries(std::shared_ptr<model::Series> series);
  const std::shared_ptr<model::Series>& shownSeries() const { return _shownSeries; }
  // Selects and stores slice i of the current direction (clamped to
  // 0..count-1), loads its file and renders. A missing or short file shows
  // black (sliceMissing() tells), never a previous slice.
  void setSlice(int index);
  bool sliceMissing() const { return _sliceMissing; }
  std::string imagePrefix() const;  // "a_", "s_", "c_"

  // --- stacks (volumes of a 4-D series, orientation blocks) ---
  // How many the bound series has (1 for a series of one stack) and which
  // is shown (0-based, stored in the ViewerState).
  int stackCount() const { return _stacks.empty() ? 1 : static_cast<int>(_stacks.size()); }
  int shownStack() const { return _stack; }
  // Shows stack k (clamped), keeping direction, slices and view where its
  // geometry is the same (volumes); a block of another geometry starts
  // centred. Loads and renders.
  void setShownStack(int stack);
  // The folder of the shown stack's slice files ("" without a well-formed UID).
  std::string stackFolder() const;
  // The shown slice is one no image filled (a gap of a volume: black).
  bool sliceIsGap() const;
  // The shown stack has no positions: only its acquired images, no reformats.
  bool acquiredImagesOnly() const;
  static std::string sliceIdxPropertyNameForDirection(int direction);  // "sliceIndexAxial", ... or ""
  Size imageUVs() const { return _imageUVs[dir()]; }

  // --- thick slab (Slab.h) ---
  // Off at first. A change reloads the current slice as the slab over it
  // and renders; paging keeps the slab. Whole slices only.
  void setSlab(const SlabSettings& slab);
  const SlabSettings& slab() const { return _slab; }
  // The slices the shown picture covers (the slice itself when off).
  SlabRange shownSlabRange() const;
  // Millimetres between the slices of the current direction's stack.
  double sliceSpacingMM() const;

  // --- view geometry (current direction) ---
  int viewDirection() const { return _viewDirection; }
  // Switches direction (values other than 0..2 are ignored), panning so the
  // crosshair is at least 10 % inside the drawable. Loads nothing, no render:
  // follow with setSlice(sliceIdx()).
  void setViewDirection(int direction);
  Vector3f eyePositionInWorld() const { return _eyePositionInWorld[dir()]; }
  void setEyePositionInWorld(const Vector3f& eye);
  void setEyeRefPos();                              // start of a pan
  void moveEyePositionWithOffset(const Point& offset);  // total drag since setEyeRefPos
  void setEyePositionInScreen(const Point& p);      // the world point under p to the centre
  float viewScale() const { return _viewScale; }    // screen pixels per millimetre
  void setViewScale(float scale);
  // Eye and scale at once, stored.
  void setCameraPose(const CameraPose& pose);
  void resetCamera();  // centre the image, fit width (landscape) or height; renders
  // The whole image in view in both dimensions, centred; stored, no render.
  // False (nothing changed) without an image or a size.
  bool fitImage();
  Size pixelSizeInMM() const { return _pixelSizeInMM[dir()]; }
  Size imageSizeInPixel() const { return _imageSizeInPixel[dir()]; }  // as shown
  // The current slice file's own size, and where a shown pixel lies in it.
  Size storedImageSizeInPixel() const { return _storedSizeInPixel[dir()]; }
  PixelIndex storedPixel(PixelIndex shown) const;
  const StackOrientation& stackOrientation() const { return _orientation; }
  int sliceIdx() const { return _sliceIdx[dir()]; }
  int numSlices() const { return _numSlices[dir()]; }
  int acquiredSliceCount() const { return _numSlices[ViewDirectionAxial]; }

  // The current direction's camera: where its image lies in the view.
  SliceCamera camera() const;
  Matrix4f getProj() const;
  Matrix4f getProjInv() const;
  Matrix4f getCamTWorld() const;
  Matrix4f getProjTWorld() const;
  Matrix4f getWorldTProj() const;
  Vector3f transformScreenToWorld(const Point& p) const;  // z = 0
  Point transformWorldToView(const Vector3f& v) const;

  // Crosshair: where the other two directions' slices cut the current image.
  Vector3f crossInWorld() const;
  Point crossPosition() const;
  // Sets the other two directions' slice indices from a screen point (stored,
  // clamped to each stack, no load, no render). Reformat rows meet the
  // acquired slices as the series' ReformatAxis says (row j of a regular
  // stack is acquired slice N-1-j).
  void setCrossPosition(const Point& p);

  // Markers: positions in world millimetres, shared by all directions. Placing
  // one does not set its flag.
  void setScreenPmarker1(const Point& p);
  void setScreenPmarker2(const Point& p);
  Point screenPmarker1() const { return transformWorldToView(_worldPmarker1); }
  Point screenPmarker2() const { return transformWorldToView(_worldPmarker2); }
  bool marker1Set() const { return _marker1Set; }
  void setMarker1Set(bool set) { _marker1Set = set; }
  bool marker2Set() const { return _marker2Set; }
  void setMarker2Set(bool set) { _marker2Set = set; }
  float lengthBetweenMarkers() const;  // millimetres; 0 unless both flags are set

  // --- building blocks (public for the render view and tests) ---
  int loadShaders(const std::string& name);  // program name or -1
  bool compileShader(unsigned int* shader, unsigned int type, const std::optional<std::string>& file);
  bool linkProgram(unsigned int program);
  bool validateProgram(unsigned int program);
  void renderContent();

 private:
  ES2Renderer(Drawable& drawable, ResourceLocator resources, RendererOptions options);
  bool init();
  void loadMarkerSprite();
  int dir() const { return _viewDirection; }
  Size extent() const;  // current direction's image size in millimetres
  // Where the crosshair lies in a stack's stored pixels (from the other two
  // stacks' slices), and the slices a stored pixel of it selects.
  PixelIndex crossInStoredPixels(int direction) const;
  void setSlicesFromStoredPixel(int direction, PixelIndex stored);
  Matrix4f worldTImage() const;
  std::shared_ptr<model::ViewerState> viewerState() const;
  ViewChangeSink* sink() const;  // null while the bound series has no ViewerState
  void writeSliceIndex(int direction, int index);
  void writeEye(int direction);  // the direction's eye into the view state
  unsigned int targetFramebuffer() const;
  Window currentStoredWindow() const;
  void setStoredWindow(const Window& stored);  // the user's
  // A series' first window, not the user's choice.
  void setFirstWindow(const Window& stored);
  void writeWindow(bool chosenByUser);
  void drawSlice(const Matrix4f& projTWorld);
  void setTwelveBitUniforms(unsigned int program);
  void setWholeSampleUniforms(unsigned int program);
  void refreshGreys();
  std::optional<std::string> sliceFile(int direction, int index) const;
  void applyStackGeometry(const model::StackEntry& stack);
  void applyOrientation();
  void updateImageUVs();
  void centreEyes();
  std::optional<std::vector<std::uint16_t>> readSlice(int direction, int index) const;
  std::optional<SampleRange> middleSliceRange() const;
  std::optional<std::vector<std::uint16_t>> shownSamples(int index);  // the slice, or the slab over it
  void uploadSlice(bool windowOnCpu);  // _samples into the slice texture

  Drawable* _drawable;
  ResourceLocator _resources;

  int _viewDirection = 0;
  std::array<Size, 3> _pixelSizeInMM{};
  std::array<Size, 3> _imageSizeInPixel{};   // as shown
  std::array<Size, 3> _storedSizeInPixel{};  // as the slice files hold them
  std::array<Size, 3> _storedSpacingInMM{};  // the same
  StackOrientation _seriesOrientation;       // the series' own
  StackOrientation _orientation;             // the shown stack's
  model::ReformatAxis _reformatAxis = model::ReformatAxis::regular(0);
  std::array<int, 3> _numSlices{};
  std::array<int, 3> _sliceIdx{};
  std::array<Vector3f, 3> _eyePositionInWorld{};
  Vector3f _eyeRefPosInWorld{};
  float _viewScale = 0;
  float _pixelsPerPoint = 1;
  int _backingWidth = 0;
  int _backingHeight = 0;
  Vector3f _worldPmarker1{};
  Vector3f _worldPmarker2{};
  bool _marker1Set = false;
  bool _marker2Set = false;
  std::shared_ptr<model::Series> _shownSeries;
  std::array<Size, 3> _imageUVs{};
  std::vector<model::StackEntry> _stacks;  // of the bound series; empty: one stack
  int _stack = 0;

  unsigned int defaultFramebuffer = 0;
  unsigned int colorRenderbuffer = 0;
  unsigned int _program = 0;       // 12-bit slices, or every slice when windowing on the CPU
  unsigned int _wholeProgram = 0;  // the windowing pass over whole 16-bit samples
  unsigned int _greyProgram = 0;   // slices already windowed into greys
  unsigned int _crossProgram = 0;
  unsigned int _markerProgram = 0;
  unsigned int _textureID = 0;
  unsigned int _markerTextureID = 0;
  float _windowCenter = 2000;
  float _windowWidth = 4000;
  RendererOptions _options;
  PixelFormat _pixelFormat;
  std::optional<SampleRange> _middleSliceRange;  // of the bound series
  std::vector<std::uint16_t> _samples;           // the loaded slice, for CPU windowing
  std::array<int, 2> _samplesSize{0, 0};         // its width and height (a direction switch loads nothing)
  bool _sliceMissing = false;
  std::array<int, 2> _textureSize{1, 1};
  Packing _packing = Packing::Low12;  // of the slice texture
  Window _greyWindow{-1, -1};         // window the greys were made with (none yet: width -1)
  std::unique_ptr<WindowPass> _windowPass;
  bool _windowPassFailed = false;     // no off-screen pass on this device: greys from the CPU
  bool _triggerCameraReset = false;
  SlabSettings _slab;
  std::unique_ptr<SlabBuilder> _slabBuilder;  // reads through readSlice
  ViewerStateWriter _stateWriter{[this] { return viewerState(); }};
  ViewChangeSink* _sink = &_stateWriter;
};

}  // namespace render
