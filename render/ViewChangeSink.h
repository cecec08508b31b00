#pragma once
// ViewChangeSink: where the renderer reports the view changes it makes while
// a series is bound (slices, camera, window, shown stack), so that whoever
// keeps the view decides what to remember. The viewer keeps every change in
// the series' ViewerState (ViewerStateWriter); a one-off export keeps less.
// The renderer reports only while the bound series has a ViewerState.
#include <functional>
#include <memory>

#include "model/Direction.h"

namespace model {
class ViewerState;
}  // namespace model

namespace render {

class ViewChangeSink {
 public:
  virtual ~ViewChangeSink() = default;
  virtual void sliceIndexChanged(model::Direction direction, int index) = 0;
  // The camera: each direction's eye (pan, world millimetres) and the scale
  // shared by all three.
  virtual void eyeChanged(model::Direction direction, float x, float y) = 0;
  virtual void scaleChanged(float scale) = 0;
  // In stored sample units; chosenByUser false for a series' first window.
  virtual void windowChanged(float center, float width, bool chosenByUser) = 0;
  virtual void shownStackChanged(int stack) = 0;
  virtual void viewDirectionChanged(int direction) = 0;
};

// Writes every change into a ViewerState (attributes only; the caller saves
// the store). The state is asked for at each change: null writes nothing.
class ViewerStateWriter final : public ViewChangeSink {
 public:
  using StateSource = std::function<std::shared_ptr<model::ViewerState>()>;
  explicit ViewerStateWriter(StateSource state) : _state(std::move(state)) {}

  void sliceIndexChanged(model::Direction direction, int index) override;
  void eyeChanged(model::Direction direction, float x, float y) override;
  void scaleChanged(float scale) override;
  void windowChanged(float center, float width, bool chosenByUser) override;
  void shownStackChanged(int stack) override;
  void viewDirectionChanged(int direction) override;

 private:
  StateSource _state;
};

}  // namespace render
