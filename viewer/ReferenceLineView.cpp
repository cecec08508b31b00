#include "viewer/ReferenceLineView.h"

#include <QEvent>
#include <QPainter>
#include <array>

#include "viewer/EAGLView.h"

namespace viewer {

QColor viewColour(int view) {
  // Told apart from each other, from greys and from the yellow measurements.
  static const std::array<QColor, 4> colours{QColor(0x3d, 0xae, 0xe9), QColor(0xf0, 0x6a, 0x2a),
                                             QColor(0x4c, 0xd9, 0x64), QColor(0xd9, 0x4c, 0xd0)};
  return colours[static_cast<std::size_t>(view) % colours.size()];
}

ReferenceLineView::ReferenceLineView(EAGLView* view) : QWidget(view), view_(view) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(view->rect());
  view->installEventFilter(this);
  lower();  // under the information, the measurements and the controls
  view->addPictureOverlay(this);
  show();
}

void ReferenceLineView::setLines(std::vector<Line> lines) {
  // Paging redraws every view's lines: repaint only those that moved.
  if (lines == lines_) return;
  lines_ = std::move(lines);
  update();
}

std::optional<QPointF> ReferenceLineView::inView(double x, double y) const {
  RenderViewCore* core = view_->core();
  if (!core) return std::nullopt;
  render::ES2Renderer& renderer = core->renderer();
  // World millimetres run up from the picture's bottom edge.
  const double height = renderer.imageSizeInPixel().height * renderer.pixelSizeInMM().height;
  const render::Point p = renderer.transformWorldToView({static_cast<float>(x), static_cast<float>(height - y), 0});
  const qreal ratio = view_->devicePixelRatioF();
  return QPointF(p.x / ratio, p.y / ratio);
}

void ReferenceLineView::paintEvent(QPaintEvent*) {
  if (lines_.empty() || !view_->shownSeries()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  for (const Line& line : lines_) {
    const auto a = inView(line.segment.x0, line.segment.y0), b = inView(line.segment.x1, line.segment.y1);
    if (!a || !b) continue;
    p.setPen(QPen(QColor(0, 0, 0, 160), 3));
    p.drawLine(*a, *b);
    p.setPen(QPen(line.colour, 1.5));
    p.drawLine(*a, *b);
  }
}

bool ReferenceLineView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::Resize) setGeometry(view_->rect());
  return QWidget::eventFilter(watched, event);
}

}  // namespace viewer
