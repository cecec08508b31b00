/*
 * Draws text three times over: a translucent shadow offset two pixels down and right, a solid
 * black copy at each of the eight one-pixel neighbours forming the outline, then white on top.
 * joinLines joins the strings with newlines.
 */
#include "viewer/OutlinedText.h"

#include <QPainter>
#include <QStringList>

namespace viewer {

void drawOutlinedText(QPainter& p, const QRectF& box, int flags, const QString& text) {
  p.setPen(QColor(0, 0, 0, 140));
  p.drawText(box.translated(2, 2), flags, text);
  p.setPen(QColor(0, 0, 0, 255));
  for (const QPointF d : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1), QPointF(-1, -1),
                          QPointF(1, -1), QPointF(-1, 1), QPointF(1, 1)}) {
    p.drawText(box.translated(d), flags, text);
  }
  p.setPen(Qt::white);
  p.drawText(box, flags, text);
}

QString joinLines(const std::vector<std::string>& lines) {
  QStringList list;
  for (const auto& l : lines) list << QString::fromStdString(l);
  return list.join('\n');
}

}  // namespace viewer
