#pragma once
#include <memory>

#include "model/Record.h"

namespace model {

class Series;

// One image (SOP instance) of a series.
class Image : public Record, public std::enable_shared_from_this<Image> {
 public:
  static std::shared_ptr<Image> create();

  TAVRIN_ATTRIBUTE(std::string, sopInstanceUID, setSopInstanceUID)
  TAVRIN_ATTRIBUTE(int, index, setIndex)
  TAVRIN_ATTRIBUTE(float, zPosition, setZPosition)
  TAVRIN_ATTRIBUTE(int, frameNumber, setFrameNumber)
  TAVRIN_ATTRIBUTE(double, slicePosition, setSlicePosition)
  // The volume or block the image is part of (0-based; absent: the first).
  TAVRIN_ATTRIBUTE(int, stackIndex, setStackIndex)

  // The inverse of Series::images.
  std::shared_ptr<Series> series() const;
  void setSeries(const std::shared_ptr<Series>& series);

  struct Token {};
  explicit Image(Token);

 private:
  friend class Series;
  friend class ManagedObjectContext;
  friend class PersistentStore;
  std::weak_ptr<Series> series_;
};

}  // namespace model
