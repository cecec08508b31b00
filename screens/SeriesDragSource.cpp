/*
 * Turns a press-and-move on a row of an item view into a copy drag of that row's series. The
 * constructor installs the object as an event filter on the list's viewport. eventFilter records
 * the row under a left press and forgets it on release. On a move past the drag distance it asks
 * mimeDataForRow, which goes through the seriesAt callback to viewer::seriesMimeData. Every other
 * event passes on unchanged.
 */
#include "screens/SeriesDragSource.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>

#include "model/Series.h"
#include "viewer/SeriesDrag.h"

namespace screens {

SeriesDragSource::SeriesDragSource(QAbstractItemView* list,
                                   std::function<std::shared_ptr<model::Series>(int row)> seriesAt)
    : QObject(list), list_(list), seriesAt_(std::move(seriesAt)) {
  // Mouse events arrive at the viewport rather than at the list itself, so the filter is installed
  // there.
  list->viewport()->installEventFilter(this);
}

std::unique_ptr<QMimeData> SeriesDragSource::mimeDataForRow(int row) const {
  const auto series = seriesAt_ ? seriesAt_(row) : nullptr;
  return series ? viewer::seriesMimeData(*series) : nullptr;
}

bool SeriesDragSource::eventFilter(QObject* watched, QEvent* event) {
  if (watched != list_->viewport()) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      const auto* press = static_cast<QMouseEvent*>(event);
      pressedAt_ = press->position().toPoint();
      // A press with any other button stores -1, so no move that follows it can start a drag.
      pressedRow_ = press->button() == Qt::LeftButton ? list_->indexAt(pressedAt_).row() : -1;
      break;
    }
    case QEvent::MouseButtonRelease:
      pressedRow_ = -1;
      break;
    case QEvent::MouseMove: {
      const auto* move = static_cast<QMouseEvent*>(event);
      if (pressedRow_ < 0 || !(move->buttons() & Qt::LeftButton) ||
          (move->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance()) {
        break;
      }
      const int row = pressedRow_;
      // Cleared before the drag starts, so later moves of the same press do not start a second
      // drag.
      pressedRow_ = -1;
      auto data = mimeDataForRow(row);
      if (!data) break;
      auto* drag = new QDrag(list_);
      // setMimeData hands ownership to the QDrag, hence release() on the unique_ptr.
      drag->setMimeData(data.release());
      drag->exec(Qt::CopyAction);
      // Returning true consumes the move, so the list does not also handle it.
      return true;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace screens
