/*
 * Packs a series' UID as the only payload of its own MIME type and reads it back; a missing or
 * empty UID gives no data on either side.
 */
#include "viewer/SeriesDrag.h"

#include "model/Series.h"

namespace viewer {

std::unique_ptr<QMimeData> seriesMimeData(const model::Series& series) {
  const auto uid = series.seriesInstanceUID();
  if (!uid || uid->empty()) return nullptr;
  auto data = std::make_unique<QMimeData>();
  data->setData(kSeriesMimeType, QByteArray::fromStdString(*uid));
  return data;
}

std::optional<std::string> draggedSeriesUID(const QMimeData* data) {
  if (!data || !data->hasFormat(kSeriesMimeType)) return std::nullopt;
  std::string uid = data->data(kSeriesMimeType).toStdString();
  if (uid.empty()) return std::nullopt;
  return uid;
}

}  // namespace viewer
