/*
 * Keeps the measurements in one series' viewer state as an editable list and turns pointer input
 * on an image plane into creating, selecting and moving them. bind loads the stored encoding,
 * refresh reloads it when the stored text differs from the last text seen, and save writes it
 * back, bumping revision_. tap, and the sequence beginDrag, dragTo, endDrag, share pending_ (a
 * drawing whose last point follows the pointer), drag_ and selected_. Region statistics read the
 * stored slice through a one-entry cache.
 */
#include "viewer/MeasurementSession.h"

#include <algorithm>
#include <cstdio>

#include "model/Series.h"
#include "model/ViewerState.h"

namespace viewer {

using render::Measurement;
using render::MeasurementKind;
using render::PlanePoint;

// Everything tied to the old series is dropped, including the cached slice, so indices and a
// half-drawn measurement never carry over.
void MeasurementSession::bind(std::shared_ptr<model::Series> series) {
  series_ = std::move(series);
  pending_.reset();
  selected_.reset();
  drag_ = Drag::None;
  slice_.reset();
  format_ = series_ ? render::pixelFormatOf(*series_) : render::PixelFormat{};
  const auto state = series_ ? series_->viewerState() : nullptr;
  ++revision_;
  // Keeping the raw stored text lets refresh detect outside changes by string comparison.
  seen_ = state ? state->measurements() : std::nullopt;
  measurements_ = render::decodeMeasurements(seen_.value_or(""));
}

bool MeasurementSession::refresh() {
  const auto state = series_ ? series_->viewerState() : nullptr;
  const std::optional<std::string> stored = state ? state->measurements() : std::nullopt;
  // Unchanged text, including no value on both sides, means there is nothing to reload.
  if (stored == seen_) return false;
  seen_ = stored;
  measurements_ = render::decodeMeasurements(seen_.value_or(""));
  ++revision_;
  // Indices may point elsewhere in the reloaded list, so the selection and any handle or whole
  // drag end; a drawing drag continues because pending_ lies outside the list.
  selected_.reset();
  if (drag_ == Drag::Handle || drag_ == Drag::Whole) drag_ = Drag::None;
  return true;
}

void MeasurementSession::setTool(std::optional<MeasurementKind> tool) {
  tool_ = tool;
  cancel();
}

void MeasurementSession::save() {
  ++revision_;
  const auto state = series_ ? series_->viewerState() : nullptr;
  if (!state) return;
  // An empty list clears the stored value instead of storing an empty encoding.
  if (measurements_.empty()) {
    state->setMeasurements(std::nullopt);
  } else {
    state->setMeasurements(render::encodeMeasurements(measurements_));
  }
  // Reading back what was stored keeps refresh from reloading this session's own write.
  seen_ = state->measurements();
}

bool MeasurementSession::cancel() {
  const bool had = pending_.has_value();
  pending_.reset();
  if (drag_ == Drag::Drawing) drag_ = Drag::None;
  return had;
}

void MeasurementSession::select(std::optional<int> index) {
  // An out-of-range index clears the selection instead of keeping an index with no measurement.
  if (index && (*index < 0 || *index >= static_cast<int>(measurements_.size()))) index.reset();
  selected_ = index;
}

bool MeasurementSession::deleteSelected() {
  // A half-drawn measurement is abandoned first; if the stored list changed elsewhere it is only
  // reloaded; one call removes at most one thing.
  if (cancel()) return true;
  if (refresh()) return true;  // what was selected may be gone
  if (!selected_) return false;
  measurements_.erase(measurements_.begin() + *selected_);
  selected_.reset();
  save();
  return true;
}

std::vector<int> MeasurementSession::shownAt(const Place& place) const {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(measurements_.size()); ++i) {
    if (measurements_[static_cast<std::size_t>(i)].direction == place.direction &&
        measurements_[static_cast<std::size_t>(i)].slice == place.slice)
      out.push_back(i);
  }
  return out;
}

std::vector<PlanePoint> MeasurementSession::handles(const Measurement& m) {
  // A region stores two opposite corners; the other two become handles 2 and 3, so a=(0,0),
  // b=(4,3) adds (0,3) and (4,0).
  if (!render::isRegion(m.kind) || m.points.size() != 2) return m.points;
  const PlanePoint a = m.points[0], b = m.points[1];
  return {a, b, {a.x, b.y}, {b.x, a.y}};
}

// ---------------------------------------------------------------- hits

std::optional<int> MeasurementSession::hitHandle(const Place& place, PlanePoint p, int* handle) const {
  // The selected measurement's handles first: they lie over the others.
  std::vector<int> order = shownAt(place);
  if (selected_) {
    const auto it = std::find(order.begin(), order.end(), *selected_);
    // The rotation moves only the selected index to the front and keeps the others in their order.
    if (it != order.end()) std::rotate(order.begin(), it, it + 1);
  }
  for (const int i : order) {
    const auto points = handles(measurements_[static_cast<std::size_t>(i)]);
    for (int h = 0; h < static_cast<int>(points.size()); ++h) {
      // The first handle within tolerance wins; handle is written only on a hit.
      if (render::distance(points[static_cast<std::size_t>(h)], p) <= tolerance_) {
        *handle = h;
        return i;
      }
    }
  }
  return std::nullopt;
}

std::optional<int> MeasurementSession::hitBody(const Place& place, PlanePoint p) const {
  for (const int i : shownAt(place)) {
    const Measurement& m = measurements_[static_cast<std::size_t>(i)];
    const auto& q = m.points;
    bool hit = false;
    switch (m.kind) {
      case MeasurementKind::Length:
        hit = render::distanceToSegment(p, q[0], q[1]) <= tolerance_;
        break;
      // Angle tests its two arms, which share point q[1]; Cobb tests two separate lines, q[0]-q[1]
      // and q[2]-q[3].
      case MeasurementKind::Angle:
        hit = render::distanceToSegment(p, q[0], q[1]) <= tolerance_ ||
              render::distanceToSegment(p, q[1], q[2]) <= tolerance_;
        break;
      case MeasurementKind::Cobb:
        hit = render::distanceToSegment(p, q[0], q[1]) <= tolerance_ ||
              render::distanceToSegment(p, q[2], q[3]) <= tolerance_;
        break;
      default:
        hit = render::regionContains(m.kind, q[0], q[1], p);
        break;
    }
    if (hit) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- drawing

bool MeasurementSession::placePoint(PlanePoint p) {
  // The last point, which tracks the pointer, is fixed at p, and a copy is appended while more are
  // needed. For a three-point kind, the first tap leaves {a, a}, the second fixes b and appends,
  // and the third fixes c, completing it.
  pending_->points.back() = p;
  if (static_cast<int>(pending_->points.size()) < render::pointsNeeded(pending_->kind)) {
    pending_->points.push_back(p);  // the next one follows the pointer
    return true;
  }
  measurements_.push_back(*pending_);
  pending_.reset();
  // A finished measurement is selected and saved at once.
  selected_ = static_cast<int>(measurements_.size()) - 1;
  save();
  return true;
}

bool MeasurementSession::tap(const Place& place, PlanePoint p) {
  if (!tool_ || drag_ != Drag::None) return false;
  refresh();
  // A drawing started on another slice or direction is dropped, not continued here.
  if (pending_ && !(Place{pending_->direction, pending_->slice} == place)) pending_.reset();
  if (pending_) return placePoint(p);
  int handle = -1;
  if (const auto hit = hitHandle(place, p, &handle)) {
    selected_ = hit;
    return true;
  }
  if (const auto hit = hitBody(place, p)) {
    selected_ = hit;
    return true;
  }
  selected_.reset();
  // A tap on empty space starts a drawing with two copies of p: one placed, one following hover.
  pending_ = Measurement{*tool_, place.direction, place.slice, {p, p}};
  return true;
}

bool MeasurementSession::beginDrag(const Place& place, PlanePoint start) {
  if (!tool_) return false;
  refresh();
  if (pending_ && !(Place{pending_->direction, pending_->slice} == place)) pending_.reset();
  dragStart_ = start;
  if (pending_) {
    // Two or more points to go: the drag draws a stroke from its start;
    // the last one: the drag places it where it ends.
    const int missing = render::pointsNeeded(pending_->kind) - static_cast<int>(pending_->points.size()) + 1;
    if (missing >= 2) placePoint(start);
    drag_ = Drag::Drawing;
    return true;
  }
  int handle = -1;
  if (const auto hit = hitHandle(place, start, &handle)) {
    drag_ = Drag::Handle;
    dragIndex_ = *hit;
    dragHandle_ = handle;
    // Handles are kept in their expanded form, so a region corner 2 or 3 has an original position
    // to offset from.
    dragOriginal_ = handles(measurements_[static_cast<std::size_t>(*hit)]);
    selected_ = hit;
    return true;
  }
  if (const auto hit = hitBody(place, start)) {
    drag_ = Drag::Whole;
    dragIndex_ = *hit;
    // dragTo shifts each point by the pointer's total travel from these originals, so repeated
    // moves do not accumulate error.
    dragOriginal_ = measurements_[static_cast<std::size_t>(*hit)].points;
    selected_ = hit;
    return true;
  }
  selected_.reset();
  pending_ = Measurement{*tool_, place.direction, place.slice, {start, start}};
  drag_ = Drag::Drawing;
  return true;
}

bool MeasurementSession::dragTo(PlanePoint p) {
  switch (drag_) {
    case Drag::Drawing:
      if (pending_) pending_->points.back() = p;
      return true;
    case Drag::Handle: {
      auto& points = measurements_[static_cast<std::size_t>(dragIndex_)].points;
      // The handle keeps its offset from the pointer: it does not jump.
      const PlanePoint held = dragOriginal_[static_cast<std::size_t>(dragHandle_)];
      // A handle held at (10,10), pressed at (12,11), with the pointer now at (15,11), moves to
      // (13,10).
      p = {held.x + p.x - dragStart_.x, held.y + p.y - dragStart_.y};
      // Indices 0 and 1 are stored points; 2 and 3 exist only for regions and move one coordinate
      // of each stored corner.
      if (dragHandle_ < static_cast<int>(points.size())) {
        points[static_cast<std::size_t>(dragHandle_)] = p;
      } else if (dragHandle_ == 2) {  // corner (a.x, b.y)
        points[0].x = p.x;
        points[1].y = p.y;
      } else {  // corner (b.x, a.y)
        points[1].x = p.x;
        points[0].y = p.y;
      }
      return true;
    }
    case Drag::Whole: {
      auto& points = measurements_[static_cast<std::size_t>(dragIndex_)].points;
      for (std::size_t i = 0; i < points.size() && i < dragOriginal_.size(); ++i) {
        points[i] = {dragOriginal_[i].x + p.x - dragStart_.x, dragOriginal_[i].y + p.y - dragStart_.y};
      }
      return true;
    }
    case Drag::None:
      return false;
  }
  return false;
}

bool MeasurementSession::endDrag(PlanePoint p) {
  if (drag_ == Drag::None) return false;
  // The final position is applied before drag_ clears, because dragTo does nothing once drag_ is
  // None.
  dragTo(p);
  const Drag was = drag_;
  drag_ = Drag::None;
  if (was == Drag::Drawing) {
    // placePoint stores and saves a finished kind; otherwise drawing continues with hover and
    // taps.
    if (pending_) placePoint(p);
  } else {
    // Handle and whole moves edited the list in place and are stored only here.
    save();
  }
  return true;
}

bool MeasurementSession::hover(const Place& place, PlanePoint p) {
  if (!pending_ || drag_ != Drag::None || !(Place{pending_->direction, pending_->slice} == place)) return false;
  pending_->points.back() = p;
  return true;
}

// ---------------------------------------------------------------- values

const MeasurementSession::Slice* MeasurementSession::slice(const Place& place) const {
  if (!series_) return nullptr;
  // One slice is cached, and a failed read is cached too, so the same place is not read again
  // until the place changes.
  if (!slice_ || !(slice_->place == place)) {
    slice_ = Slice{place, render::readStoredSlice(*series_, place.direction, place.slice)};
  }
  return slice_->stored ? &*slice_ : nullptr;
}

std::optional<render::RegionStatistics> MeasurementSession::statistics(const Measurement& m) const {
  if (!render::isRegion(m.kind) || m.points.size() != 2) return std::nullopt;
  const Slice* s = slice({m.direction, m.slice});
  if (!s) return std::nullopt;
  return render::regionStatistics(s->stored->samples, s->stored->grid, format_, m.kind, m.points[0], m.points[1]);
}

std::vector<std::string> MeasurementSession::label(const Measurement& m) const {
  if (static_cast<int>(m.points.size()) != render::pointsNeeded(m.kind)) return {};
  if (!render::isRegion(m.kind)) return {render::measurementValueText(m, std::nullopt, unit_)};
  char line[128];
  const double area = render::regionAreaMM2(m.kind, m.points[0], m.points[1]);
  const auto stats = statistics(m);
  // Without readable samples the label is the area alone.
  if (!stats) {
    std::snprintf(line, sizeof line, "%.1f mm\u00b2", area);
    return {line};
  }
  std::vector<std::string> lines;
  const std::string unit = unit_.empty() ? "" : " " + unit_;
  std::snprintf(line, sizeof line, "Mean %.1f%s \u00b1 %.1f", stats->mean, unit.c_str(), stats->standardDeviation);
  lines.emplace_back(line);
  std::snprintf(line, sizeof line, "Min %.1f  Max %.1f", stats->minimum, stats->maximum);
  lines.emplace_back(line);
  std::snprintf(line, sizeof line, "%.1f mm\u00b2", area);
  lines.emplace_back(line);
  return lines;
}

std::string MeasurementSession::summary(int index) const {
  if (index < 0 || index >= static_cast<int>(measurements_.size())) return {};
  const Measurement& m = measurements_[static_cast<std::size_t>(index)];
  // kTitles is indexed by the numeric value of MeasurementKind, so its order follows the enum.
  static const char* const kTitles[] = {"Length", "Angle", "Cobb angle", "Ellipse", "Rectangle"};
  std::string value = render::measurementValueText(m, statistics(m), unit_);
  if (m.kind == MeasurementKind::Cobb) value = value.substr(5);  // the title says Cobb already
  // The slice number is shown 1-based; without a series the direction name is empty.
  return std::string(kTitles[static_cast<int>(m.kind)]) + " " + value + " \u00b7 " + (series_ ? render::directionName(*series_, m.direction) : std::string()) +
         " " + std::to_string(m.slice + 1);
}

}  // namespace viewer
