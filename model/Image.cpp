/*
 * Makes images only as shared objects and keeps their series link as a weak back-reference,
 * changed through the series' add and remove methods.
 */
#include "model/Image.h"

#include "model/Series.h"

namespace model {

Image::Image(Token) : Record(ManagedObjectModel::current().entity("Image")) {}

std::shared_ptr<Image> Image::create() { return std::make_shared<Image>(Token{}); }

std::shared_ptr<Series> Image::series() const {
  const std::lock_guard g(lock());
  return series_.lock();
}

void Image::setSeries(const std::shared_ptr<Series>& series) {
  if (series) {
    series->addImagesObject(shared_from_this());
  } else if (auto old = this->series()) {
    old->removeImagesObject(shared_from_this());
  }
}

}  // namespace model
