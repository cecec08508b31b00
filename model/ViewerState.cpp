#include "model/ViewerState.h"

#include "model/ManagedObjectContext.h"
#include "model/Series.h"

namespace model {

ViewerState::ViewerState(Token) : Record(ManagedObjectModel::current().entity("ViewerState")) {}

std::shared_ptr<ViewerState> ViewerState::create(ManagedObjectContext* context) {
  auto state = std::make_shared<ViewerState>(ViewerState::Token{});
  if (context) context->insertObject(state);
  return state;
}

std::shared_ptr<Series> ViewerState::series() const {
  const std::lock_guard g(lock());
  return series_.lock();
}

bool ViewerState::windowIsChosen() const {
  if (const auto chosen = windowChosenByUser()) return *chosen;
  const auto center = windowCenter(), width = windowWidth();
  const bool defaults = (!center || *center == static_cast<float>(kDefaultWindowCenter)) &&
                        (!width || *width == static_cast<float>(kDefaultWindowWidth));
  return !defaults;
}

}  // namespace model
