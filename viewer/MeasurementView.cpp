/*
 * Paints the items the items callback returns over the render view: each shape, its handles and
 * its label. Points arrive in device pixels and are divided by the ratio callback's value to get
 * widget coordinates, so with a ratio of 2 the point (200, 100) lands at (100, 50). Each shape is
 * stroked twice, a four-wide dark pass under a two-wide coloured one.
 */
#include "viewer/MeasurementView.h"

#include <QPainter>
#include <QStringList>
#include <utility>

#include "viewer/OutlinedText.h"

namespace viewer {

namespace {

// Ellipse and rectangle take their first two points as opposite corners, normalized so a drag in
// any direction gives a positive box; with fewer than two points they draw nothing. Other kinds
// draw a polyline through consecutive points.
void drawShape(QPainter& p, render::MeasurementKind kind, const std::vector<QPointF>& q) {
  switch (kind) {
    case render::MeasurementKind::Ellipse:
      if (q.size() >= 2) p.drawEllipse(QRectF(q[0], q[1]).normalized());
      return;
    case render::MeasurementKind::Rectangle:
      if (q.size() >= 2) p.drawRect(QRectF(q[0], q[1]).normalized());
      return;
    case render::MeasurementKind::Cobb:
      // Two lines, not a path through all four points.
      for (std::size_t i = 0; i + 1 < q.size(); i += 2) p.drawLine(q[i], q[i + 1]);
      return;
    default:
      for (std::size_t i = 0; i + 1 < q.size(); ++i) p.drawLine(q[i], q[i + 1]);
      return;
  }
}

}  // namespace

MeasurementView::MeasurementView(QWidget* parent, std::function<std::vector<MeasurementItem>()> items,
                                 std::function<float()> ratio)
    : QWidget(parent), items_(std::move(items)), ratio_(std::move(ratio)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MeasurementView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font = p.font();
  font.setPixelSize(12);
  p.setFont(font);
  const qreal ratio = ratio_();
  for (const MeasurementItem& item : items_()) {
    std::vector<QPointF> points;
    for (const auto& q : item.points) points.emplace_back(q.x / ratio, q.y / ratio);
    // Items with a negative index are cyan, the selected one orange, the rest yellow.
    const QColor colour = item.index < 0 ? QColor(0, 200, 255) : item.selected ? QColor(255, 150, 0) : QColor(255, 220, 0);
    // Two points wide over a one-point dark edge: readable on bone too.
    for (const auto& [pen, width] : {std::pair{QColor(0, 0, 0, 230), 4.0}, std::pair{colour, 2.0}}) {
      p.setPen(QPen(pen, width));
      p.setBrush(Qt::NoBrush);
      drawShape(p, item.kind, points);
    }
    p.setPen(QPen(QColor(0, 0, 0, 200), 1));
    p.setBrush(colour);
    // Each handle is a 7-pixel square centred on its point, with a thin dark border.
    for (const auto& h : item.handles) p.drawRect(QRectF(h.x / ratio - 3.5, h.y / ratio - 3.5, 7, 7));
    QStringList lines;
    for (const auto& l : item.label) lines << QString::fromStdString(l);
    if (!lines.isEmpty()) {
      // The box's top sits 8 pixels above the label point and it is 16 pixels per line plus 4
      // high, so three lines give 52.
      const QRectF box(item.labelAt.x / ratio, item.labelAt.y / ratio - 8, 260, 16 * lines.size() + 4);
      drawOutlinedText(p, box, Qt::AlignLeft | Qt::AlignTop, lines.join('\n'));
    }
  }
}

}  // namespace viewer
