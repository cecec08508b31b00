// tavrin-cli render: draws one view of a stored series headless (EGL) and
// writes it as a PNG, for exporting views and for scripts that check
// rendering. --window CENTER,WIDTH is in modality units (value · slope +
// intercept: Hounsfield units for CT). A series without a stored view is
// drawn whole, as the viewer first shows it; --fit draws any series whole.
#include <QImage>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/Cli.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Files.h"
#include "render/ES2Renderer.h"
#include "render/EglHeadless.h"
#include "render/StackOrientation.h"
#include "render/ViewChangeSink.h"

namespace cli {

namespace {

constexpr const char* kUsage =
    "render UID [--direction axial|sagittal|coronal] [--volume K] [--slice N] [--window CENTER,WIDTH] [--size WxH] [--fit] "
    "--out FILE.png";

bool parseInt(const std::string& text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < -1000000 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseFloat(const std::string& text, float& out) {
  char* end = nullptr;
  out = std::strtof(text.c_str(), &end);
  return !text.empty() && *end == '\0' && std::isfinite(out);
}

// What an export keeps of the view changes the renderer reports: the slices
// and window a series gets when it is bound (its first showing's, as the
// viewer would store them), and nothing the export itself changes after. The
// camera is never kept: a series never shown keeps none, so the viewer still
// fits it to its own view, and a stored one stays as the user left it.
class ExportViewSink final : public render::ViewChangeSink {
 public:
  explicit ExportViewSink(std::shared_ptr<model::ViewerState> state)
      : _writer([state = std::move(state)] { return state; }) {}
  void stopKeeping() { _keeping = false; }

  void sliceIndexChanged(model::Direction direction, int index) override {
    if (_keeping) _writer.sliceIndexChanged(direction, index);
  }
  void eyeChanged(model::Direction, float, float) override {}
  void scaleChanged(float) override {}
  void windowChanged(float center, float width, bool chosenByUser) override {
    if (_keeping) _writer.windowChanged(center, width, chosenByUser);
  }
  void shownStackChanged(int) override {}
  void viewDirectionChanged(int) override {}

 private:
  render::ViewerStateWriter _writer;
  bool _keeping = true;
};

int renderCommand(const Arguments& args, Environment& env) {
  if (args.positional.size() != 1 || !args.option("out") || args.option("out")->empty()) {
    std::fprintf(stderr, "usage: tavrin-cli %s\n", kUsage);
    return 2;
  }
  const std::string uid = args.positional.front();
  if (uid.empty()) {
    std::fprintf(stderr, "no series UID given\n");
    return 2;
  }
  // The plane asked for; the stack that shows it depends on the series'
  // acquisition (a sagittal MR's own images are its sagittal view).
  std::optional<render::Plane> plane;
  if (const auto d = args.option("direction")) {
    for (const render::Plane p : {render::Plane::Axial, render::Plane::Sagittal, render::Plane::Coronal}) {
      if (*d == render::planeName(p)) plane = p;
    }
    if (!plane) {
      std::fprintf(stderr, "--direction must be axial, sagittal or coronal\n");
      return 2;
    }
  }
  std::optional<int> slice;
  if (const auto s = args.option("slice")) {
    int v = 0;
    if (!parseInt(*s, v)) {
      std::fprintf(stderr, "--slice needs a whole number\n");
      return 2;
    }
    slice = v;
  }
  // The volume (or block) to draw, counted from 1 as people count them.
  std::optional<int> volume;
  if (const auto v = args.option("volume")) {
    int k = 0;
    if (!parseInt(*v, k) || k < 1) {
      std::fprintf(stderr, "--volume needs a whole number from 1\n");
      return 2;
    }
    volume = k;
  }
  std::optional<std::pair<float, float>> window;
  if (const auto w = args.option("window")) {
    const auto comma = w->find(',');
    float c = 0, width = 0;
    if (comma == std::string::npos || !parseFloat(w->substr(0, comma), c) || !parseFloat(w->substr(comma + 1), width)) {
      std::fprintf(stderr, "--window needs CENTER,WIDTH\n");
      return 2;
    }
    window = {c, width};
  }
  int width = 1024, height = 768;
  if (const auto s = args.option("size")) {
    const auto x = s->find('x');
    if (x == std::string::npos || !parseInt(s->substr(0, x), width) || !parseInt(s->substr(x + 1), height) ||
        width < 1 || height < 1 || width > 8192 || height > 8192) {
      std::fprintf(stderr, "--size needs WxH between 1x1 and 8192x8192\n");
      return 2;
    }
  }

  const auto context = env.store().managedObjectContext();
  if (!context) return 1;
  std::shared_ptr<model::Series> series;
  for (const auto& s : context->fetchSeries()) {
    if (s->seriesInstanceUID() == uid) {
      series = s;
      break;
    }
  }
  if (!series) {
    std::fprintf(stderr, "no stored series %s\n", uid.c_str());
    return 1;
  }
  // Opening a series gives it a view state when it has none.
  if (!series->viewerState()) series->setViewerState(model::ViewerState::create(context.get()));
  const bool storedCamera = series->viewerState()->view(model::Direction::Axial).panX.has_value();

  ExportViewSink sink(series->viewerState());  // outlives the renderer

  std::string error;
  const auto gl = render::HeadlessGLContext::create(&error);
  if (!gl) {
    std::fprintf(stderr, "no OpenGL ES context: %s\n", error.c_str());
    return 1;
  }
  render::HeadlessDrawable drawable(*gl, width, height);
  auto renderer = render::ES2Renderer::create(drawable);
  if (!renderer || !renderer->resizeFromLayer(drawable)) {
    std::fprintf(stderr, "the renderer could not be set up\n");
    return 1;
  }
  renderer->setViewChangeSink(&sink);
  renderer->setShownSeries(series);  // the stored view (initialised on first use)
  sink.stopKeeping();

  if (volume && *volume > renderer->stackCount()) {
    const int count = renderer->stackCount();
    std::fprintf(stderr, "no volume %d: the series has %d volume%s\n", *volume, count, count == 1 ? "" : "s");
    return 1;
  }
  if (volume) renderer->setShownStack(*volume - 1);
  // The plane's stack by the shown stack's own orientation (a block may lie
  // otherwise than the series' first).
  if (plane) renderer->setViewDirection(renderer->stackOrientation().stackShowing(*plane));
  // People give the window in modality units (HU for CT); the renderer and
  // the view state keep stored units.
  if (window) renderer->setWindowInModalityUnits({window->first, window->second});
  const int index = slice.value_or(renderer->sliceIdx());
  const std::string file = model::layout::sliceFilePath(renderer->stackFolder(), renderer->imagePrefix().c_str(), index);
  int status = 0;
  if (!platform::fileExists(file)) {
    std::fprintf(stderr, "no slice %d in that direction (%s)\n", index, file.c_str());
    status = 1;
  } else {
    renderer->setSlice(index);
    if (!storedCamera || args.has("fit")) renderer->fitImage();
    renderer->render();
    const auto pixels = render::readPixelsUpright(renderer->backingWidth(), renderer->backingHeight());
    const QImage image(pixels.data(), renderer->backingWidth(), renderer->backingHeight(),
                       renderer->backingWidth() * 4, QImage::Format_RGBA8888);
    if (!image.convertToFormat(QImage::Format_RGB888).save(QString::fromStdString(*args.option("out")), "PNG")) {
      std::fprintf(stderr, "could not write %s\n", args.option("out")->c_str());
      status = 1;
    }
  }
  renderer.reset();
  return status;
}

}  // namespace

void addRenderCommands(CommandTable& table) { table["render"] = Command{kUsage, renderCommand, true}; }

}  // namespace cli
