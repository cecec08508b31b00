#pragma once
// Text drawn over the image: legible on any grey.
#include <QRectF>
#include <QString>
#include <string>
#include <vector>

class QPainter;

namespace viewer {

// Text that stays legible on any grey, bone and bright tissue too: white
// over a solid dark outline all round and a soft shadow below right.
void drawOutlinedText(QPainter& p, const QRectF& box, int flags, const QString& text);
// The lines as one text, one a line.
QString joinLines(const std::vector<std::string>& lines);

}  // namespace viewer
