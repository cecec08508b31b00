#pragma once
// The kept measurements of the bound series, and drawing them with the
// mouse or a finger, without the widget: lengths (press, drag, release, or
// two taps), angles (three points), Cobb angles (two lines), ellipses and
// rectangles with their statistics. Each belongs to one stack and slice and
// shows only there. Any change is written straight to the series' view
// state (the caller saves the store).
//
// Input comes in plane millimetres (the renderer's world coordinates) with
// the place it happens on (direction and slice shown).
//
// Drawing: a tap places the next point; a drag from an empty spot places
// its start and end. A measurement is done when it has all its points; a
// drag that starts on a handle of a shown measurement moves that point, one
// that starts on its line or inside its region moves it whole. A tap on a
// shown measurement selects it; Delete removes the selected one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/Measurement.h"
#include "render/RegionStatistics.h"
#include "render/WindowMapping.h"

namespace model {
class Series;
}

namespace viewer {

struct Place {
  int direction = 0;
  int slice = 0;
  friend bool operator==(const Place&, const Place&) = default;
};

class MeasurementSession {
 public:
  // Loads the series' measurements (none when null or never measured).
  void bind(std::shared_ptr<model::Series> series);
  // The series' stored list is the one list of its views: takes it anew when
  // another view changed it since this session read or wrote it; whether it
  // did. The selection and a drag of a measurement end then; a measurement
  // being drawn stays.
  bool refresh();

  // The kind new measurements get; none: the session takes no input.
  void setTool(std::optional<render::MeasurementKind> tool);
  std::optional<render::MeasurementKind> tool() const { return tool_; }
  // How near (mm) a press must be to a handle or line to take it.
  void setTolerance(double mm) { tolerance_ = mm; }
  // Unit of the region values ("HU"), for the labels.
  void setUnit(std::string unit) { unit_ = std::move(unit); }

  // --- input; each returns whether anything changed ---
  bool tap(const Place& place, render::PlanePoint p);
  bool beginDrag(const Place& place, render::PlanePoint start);
  bool dragTo(render::PlanePoint p);
  bool endDrag(render::PlanePoint p);
  // The pointer moved without a button: the next point of a measurement
  // being drawn follows it.
  bool hover(const Place& place, render::PlanePoint p);
  // Drops a measurement being drawn.
  bool cancel();
  bool deleteSelected();
  void select(std::optional<int> index);
  std::optional<int> selected() const { return selected_; }

  // --- what there is ---
  const std::vector<render::Measurement>& measurements() const { return measurements_; }
  // Goes up with every change of the list (added, moved, deleted, bound).
  int revision() const { return revision_; }
  std::vector<int> shownAt(const Place& place) const;  // indices
  // The measurement being drawn: its points so far, the last one following
  // the pointer.
  const std::optional<render::Measurement>& pending() const { return pending_; }
  // Points that can be dragged: the measurement's own, and for a region
  // the four corners of its box (0, 1 its own corners; 2, 3 the others).
  static std::vector<render::PlanePoint> handles(const render::Measurement& m);
  // The label's lines: "12.3 mm"; "45.0°"; "Cobb 12.0°"; for a region mean
  // ± SD, minimum / maximum and the area.
  std::vector<std::string> label(const render::Measurement& m) const;
  std::optional<render::RegionStatistics> statistics(const render::Measurement& m) const;
  // "Length 12.3 mm" and where it is: "axial 13" (1-based slice).
  std::string summary(int index) const;

 private:
  struct Slice {
    Place place;
    std::optional<render::StoredSlice> stored;
  };
  enum class Drag { None, Drawing, Handle, Whole };

  void save();
  std::optional<int> hitHandle(const Place& place, render::PlanePoint p, int* handle) const;
  std::optional<int> hitBody(const Place& place, render::PlanePoint p) const;
  bool placePoint(render::PlanePoint p);  // fixes the following point, commits when complete
  const Slice* slice(const Place& place) const;

  std::shared_ptr<model::Series> series_;
  render::PixelFormat format_;
  std::vector<render::Measurement> measurements_;
  std::optional<std::string> seen_;  // the stored list as last read or written
  std::optional<render::MeasurementKind> tool_;
  std::optional<render::Measurement> pending_;
  std::optional<int> selected_;
  double tolerance_ = 3;
  std::string unit_;
  Drag drag_ = Drag::None;
  int dragIndex_ = -1;
  int dragHandle_ = -1;
  render::PlanePoint dragStart_;
  std::vector<render::PlanePoint> dragOriginal_;
  int revision_ = 0;
  mutable std::optional<Slice> slice_;  // the last slice read, for statistics
};

}  // namespace viewer
