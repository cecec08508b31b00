#pragma once
// The reference lines over one render view: thin lines, each in the colour
// of the view whose slice it is, over a dark edge so they stay visible on
// bone. Follows the view's size, zoom and pan; takes no input.
#include <QColor>
#include <QWidget>
#include <optional>
#include <vector>

#include "viewer/ReferenceLines.h"

namespace viewer {

class EAGLView;

// The colour of each view of a split (its outline and its lines elsewhere).
QColor viewColour(int view);

class ReferenceLineView : public QWidget {
 public:
  struct Line {
    PictureSegment segment;
    QColor colour;
    friend bool operator==(const Line&, const Line&) = default;
  };

  // A child of the view, covering it.
  explicit ReferenceLineView(EAGLView* view);

  void setLines(std::vector<Line> lines);
  const std::vector<Line>& lines() const { return lines_; }
  // Where a point of the picture (mm from its top-left corner) lies in the
  // view, in the widget's pixels; none before the view has its renderer.
  std::optional<QPointF> inView(double x, double y) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  EAGLView* view_;
  std::vector<Line> lines_;
};

}  // namespace viewer
