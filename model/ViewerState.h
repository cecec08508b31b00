#pragma once
#include <memory>

#include "model/Direction.h"
#include "model/Record.h"

namespace model {

class Series;

// What is remembered of one direction's view: the slice shown and the
// world point at the view's centre (millimetres).
struct DirectionView {
  std::optional<int> sliceIndex;
  std::optional<float> panX, panY;
};

// The remembered view of one series.
class ViewerState : public Record, public std::enable_shared_from_this<ViewerState> {
 public:
  // A new state inserted into the context (or outside any when null).
  static std::shared_ptr<ViewerState> create(ManagedObjectContext* context);

  TAVRIN_ATTRIBUTE(int, viewDirection, setViewDirection)
  TAVRIN_ATTRIBUTE(int, sliceIndexAxial, setSliceIndexAxial)
  TAVRIN_ATTRIBUTE(int, sliceIndexSagittal, setSliceIndexSagittal)
  TAVRIN_ATTRIBUTE(int, sliceIndexCoronal, setSliceIndexCoronal)
  TAVRIN_ATTRIBUTE(float, panPositionAxialX, setPanPositionAxialX)
  TAVRIN_ATTRIBUTE(float, panPositionAxialY, setPanPositionAxialY)
  TAVRIN_ATTRIBUTE(float, panPositionSagittalX, setPanPositionSagittalX)
  TAVRIN_ATTRIBUTE(float, panPositionSagittalY, setPanPositionSagittalY)
  TAVRIN_ATTRIBUTE(float, panPositionCoronalX, setPanPositionCoronalX)
  TAVRIN_ATTRIBUTE(float, panPositionCoronalY, setPanPositionCoronalY)
  TAVRIN_ATTRIBUTE(float, scale, setScale)
  TAVRIN_ATTRIBUTE(float, windowCenter, setWindowCenter)
  TAVRIN_ATTRIBUTE(float, windowWidth, setWindowWidth)
  // The volume or block shown (0-based; absent: the first).
  TAVRIN_ATTRIBUTE(int, shownStackIndex, setShownStackIndex)
  // The series' kept measurements as text (render/Measurement.h).
  TAVRIN_ATTRIBUTE(std::string, measurements, setMeasurements)
  // Whether the user chose the window (absent: a state of an earlier release).
  TAVRIN_ATTRIBUTE(bool, windowChosenByUser, setWindowChosenByUser)

  // One direction's view, read and written as one value (the stored
  // attributes stay one per direction).
  DirectionView view(Direction direction) const;
  void setSliceIndex(Direction direction, const std::optional<int>& index);
  void setPan(Direction direction, float x, float y);

  std::shared_ptr<Series> series() const;
  // Whether the stored window is the user's choice rather than a first
  // window to be worked out from the series. A state from an earlier
  // release does not say: one still at the defaults was never chosen.
  bool windowIsChosen() const;

  struct Token {};
  explicit ViewerState(Token);

 private:
  friend class Series;
  friend class ManagedObjectContext;
  friend class PersistentStore;
  std::weak_ptr<Series> series_;
};

}  // namespace model
