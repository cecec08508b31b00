#pragma once
// The kept measurements of the shown slice and the one being drawn, over
// the render view: lines over a dark outline, handles on the selected one,
// labels beside. Points come in drawable pixels.
#include <QWidget>
#include <functional>
#include <vector>

#include "viewer/RenderViewCore.h"

namespace viewer {

class MeasurementView : public QWidget {
 public:
  MeasurementView(QWidget* parent, std::function<std::vector<MeasurementItem>()> items, std::function<float()> ratio);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<std::vector<MeasurementItem>()> items_;
  std::function<float()> ratio_;
};

}  // namespace viewer
