#pragma once
// Rows of the library list dragged onto a view of the viewer: pressing on a
// row and moving past the platform's drag distance starts a drag carrying
// the row's series (viewer/SeriesDrag.h). A child of the list; clicks and
// keys stay the list's.
#include <QObject>
#include <QPoint>
#include <functional>
#include <memory>

class QAbstractItemView;
class QMimeData;

namespace model {
class Series;
}

namespace screens {

class SeriesDragSource : public QObject {
 public:
  SeriesDragSource(QAbstractItemView* list, std::function<std::shared_ptr<model::Series>(int row)> seriesAt);

  // What a drag of the row carries; null where no series is.
  std::unique_ptr<QMimeData> mimeDataForRow(int row) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAbstractItemView* list_;
  std::function<std::shared_ptr<model::Series>(int row)> seriesAt_;
  int pressedRow_ = -1;
  QPoint pressedAt_;
};

}  // namespace screens
