#pragma once
// The information on the image (the corners' texts, the edge letters and
// the scale bar), laid out in logical points over the render view. The
// content comes in drawable pixels (the scale bar's length).
#include <QWidget>
#include <functional>

#include "viewer/ImageOverlay.h"

namespace viewer {

class InformationView : public QWidget {
 public:
  InformationView(QWidget* parent, std::function<OverlayContent()> content, std::function<float()> ratio);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void paintScaleBar(QPainter& p, const ScaleBar& bar, const QFont& font, const QRectF& area, const QString& below) const;

  std::function<OverlayContent()> content_;
  std::function<float()> ratio_;
};

}  // namespace viewer
