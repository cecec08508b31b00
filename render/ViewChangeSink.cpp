/*
 * Forwards each renderer view change to the ViewerState that the source function returns at the
 * moment of the change. The source is called once per change, and a null result drops that change
 * without error.
 */
#include "render/ViewChangeSink.h"

#include "model/ViewerState.h"

namespace render {

void ViewerStateWriter::sliceIndexChanged(model::Direction direction, int index) {
  if (const auto vs = _state()) vs->setSliceIndex(direction, index);
}

void ViewerStateWriter::eyeChanged(model::Direction direction, float x, float y) {
  if (const auto vs = _state()) vs->setPan(direction, x, y);
}

void ViewerStateWriter::scaleChanged(float scale) {
  if (const auto vs = _state()) vs->setScale(scale);
}

void ViewerStateWriter::windowChanged(float center, float width, bool chosenByUser) {
  // One fetch serves all three window attributes, so the center, width and user flag are always
  // written to the same state object.
  const auto vs = _state();
  if (!vs) return;
  vs->setWindowCenter(center);
  vs->setWindowWidth(width);
  vs->setWindowChosenByUser(chosenByUser);
}

void ViewerStateWriter::shownStackChanged(int stack) {
  if (const auto vs = _state()) vs->setShownStackIndex(stack);
}

void ViewerStateWriter::viewDirectionChanged(int direction) {
  if (const auto vs = _state()) vs->setViewDirection(direction);
}

}  // namespace render
