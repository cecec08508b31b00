/*
 * Paints the overlay as a transparent child widget that ignores the mouse and starts hidden. On
 * each paint it asks the content callback for fresh OverlayContent, then draws the four corner
 * blocks and the edge letters in outlined text. It draws the scale bar only when there is one. The
 * ratio callback converts the bar's drawable-pixel length into the widget's logical points.
 */
#include "viewer/InformationView.h"

#include <QPainter>
#include <algorithm>
#include <utility>

#include "viewer/OutlinedText.h"
#include "viewer/RenderViewCore.h"

namespace viewer {

namespace {

void paintCorners(QPainter& p, const OverlayContent& c, const QFont& font, const QRectF& area) {
  p.setFont(font);
  // Each block is one string of joined lines aligned into its corner of the same rectangle, so the
  // lines stack from that corner inward.
  drawOutlinedText(p, area, Qt::AlignLeft | Qt::AlignTop, joinLines(c.corners[TopLeft]));
  drawOutlinedText(p, area, Qt::AlignRight | Qt::AlignTop, joinLines(c.corners[TopRight]));
  drawOutlinedText(p, area, Qt::AlignLeft | Qt::AlignBottom, joinLines(c.corners[BottomLeft]));
  drawOutlinedText(p, area, Qt::AlignRight | Qt::AlignBottom, joinLines(c.corners[BottomRight]));
}

void paintEdgeLetters(QPainter& p, const EdgeLetters& letters, QFont font, const QRectF& edges) {
  // The font arrives by value, so the 15-pixel bold setting stays local to the letters.
  font.setPixelSize(15);
  font.setBold(true);
  p.setFont(font);
  drawOutlinedText(p, edges, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(letters.left));
  drawOutlinedText(p, edges, Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(letters.right));
  drawOutlinedText(p, edges, Qt::AlignHCenter | Qt::AlignTop, QString::fromStdString(letters.top));
  drawOutlinedText(p, edges, Qt::AlignHCenter | Qt::AlignBottom, QString::fromStdString(letters.bottom));
}

}  // namespace

InformationView::InformationView(QWidget* parent, std::function<OverlayContent()> content,
                                 std::function<float()> ratio)
    : QWidget(parent), content_(std::move(content)), ratio_(std::move(ratio)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();
}

void InformationView::paintEvent(QPaintEvent*) {
  const OverlayContent c = content_();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font = p.font();
  font.setPixelSize(12);
  // The bottom strip stays the slider's.
  const qreal margin = 8;
  // The area starts 8 points in, so its bottom lands at the widget height minus the strip height,
  // directly above the slider strip.
  const QRectF area(margin, margin, width() - 2 * margin, height() - RenderViewCore::kSliderStripHeight - margin);
  paintCorners(p, c, font, area);
  // The letters get 4 more points than the corner texts on the left, top and right, and the same
  // bottom.
  paintEdgeLetters(p, c.letters, font, area.adjusted(-4, -4, 4, 0));
  // Passing the bottom-right text lets the bar sit above those lines rather than over them.
  if (c.scaleBar.millimetres > 0) paintScaleBar(p, c.scaleBar, font, area, joinLines(c.corners[BottomRight]));
}

// Right-aligned above the bottom-right texts: a bar with end ticks, its
// length written above it.
void InformationView::paintScaleBar(QPainter& p, const ScaleBar& bar, const QFont& font, const QRectF& area,
                                    const QString& below) const {
  p.setFont(font);
  const QFontMetricsF metrics(font);
  // The line count is the newlines plus one, or none for empty text; two lines at 15-point spacing
  // reserve 30 points.
  const qreal textHeight = metrics.lineSpacing() * (below.isEmpty() ? 0 : below.count('\n') + 1);
  // Converts drawable pixels to points: a 200-pixel bar on a 2x screen is 100 points long.
  const qreal length = bar.pixels / ratio_();
  const qreal y = area.bottom() - textHeight - 6;
  const qreal right = area.right();
  const QLineF line(right - length, y, right, y);
  // A 4-wide black pass, then a 2-wide white pass over the same lines, gives a white bar with a
  // one-point black border; flat caps keep the length exact.
  for (const auto& [pen, width] : {std::pair{QColor(0, 0, 0, 255), 4.0}, std::pair{QColor(Qt::white), 2.0}}) {
    p.setPen(QPen(pen, width, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(line);
    p.drawLine(QLineF(line.p1() + QPointF(0, -4), line.p1() + QPointF(0, 4)));
    p.drawLine(QLineF(line.p2() + QPointF(0, -4), line.p2() + QPointF(0, 4)));
  }
  // The label box is at least 80 points wide, so a short bar's label is not clipped; it sits 6
  // points above the bar, right-aligned with it.
  const QRectF label(right - std::max<qreal>(length, 80), y - 6 - metrics.lineSpacing(), std::max<qreal>(length, 80),
                     metrics.lineSpacing());
  drawOutlinedText(p, label, Qt::AlignRight | Qt::AlignBottom, QString::fromStdString(bar.label));
}

}  // namespace viewer
