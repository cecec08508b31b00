#pragma once
// A library series carried by drag and drop (a row of the library list
// dropped on a view): its Series Instance UID under a type of our own, so
// files dropped from a file manager never pass for one.
#include <QMimeData>
#include <memory>
#include <optional>
#include <string>

namespace model {
class Series;
}

namespace viewer {

inline constexpr const char* kSeriesMimeType = "application/x-tavrin-series";

// What a drag of the series carries; null for a series without a UID.
std::unique_ptr<QMimeData> seriesMimeData(const model::Series& series);
// The UID a drag carries; none for anything else.
std::optional<std::string> draggedSeriesUID(const QMimeData* data);

}  // namespace viewer
