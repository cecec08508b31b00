/*
 * Manages the relationships between a series and its images and its viewer state. Each link is
 * kept on both sides under the records' locks, and both records are marked changed. A new image or
 * state joins the series' context when the series has one; otherwise, if it has no context of its
 * own, it is given the series' lock pointer. stack() and setStack() map a direction onto six
 * consecutive attribute slots. isComplete() and progressFraction() turn downloadProgress into a
 * readiness test and a 0..1 share.
 */
#include "model/Series.h"

#include <algorithm>

#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/ViewerState.h"

namespace model {

Series::Series(Token) : Record(ManagedObjectModel::current().entity("Series")) {}

std::shared_ptr<Series> Series::create() { return std::make_shared<Series>(Token{}); }

std::vector<std::shared_ptr<Image>> Series::images() const {
  const std::lock_guard g(lock());
  return images_;
}

int Series::imageCount() const {
  const std::lock_guard g(lock());
  return static_cast<int>(images_.size());
}

void Series::addImagesObject(const std::shared_ptr<Image>& image) {
  if (!image) return;
  const std::lock_guard g(lock());
  // Adding an image that is already in the set changes nothing and marks nothing changed.
  if (std::find(images_.begin(), images_.end(), image) != images_.end()) return;
  // A series in a context adopts the image into it; a series outside any context gives its lock
  // pointer only to an image that has no context either; an image already in some context keeps
  // its own.
  if (auto* ctx = managedObjectContext()) {
    ctx->adopt(image);
  } else if (!image->managedObjectContext()) {
    image->lock_ = lockPointer();
  }
  images_.push_back(image);
  {
    const std::lock_guard gi(image->lock());
    // An image moving between series is first removed from its old series, so it is listed in one
    // series only; the check skips this when the old series is this one.
    if (auto old = image->series_.lock(); old && old.get() != this) old->removeImagesObject(image);
    image->series_ = weak_from_this();
    image->markChanged();
  }
  markChanged();
}

void Series::removeImagesObject(const std::shared_ptr<Image>& image) {
  const std::lock_guard g(lock());
  const auto it = std::find(images_.begin(), images_.end(), image);
  // Removing an image that is not in the set is a no-op.
  if (it == images_.end()) return;
  images_.erase(it);
  const std::lock_guard gi(image->lock());
  image->series_.reset();
  image->markChanged();
  markChanged();
}

// Copies the set through images(), which takes the lock, and sorts the copy. stable_sort keeps
// images with equal keys in their current order. Numeric keys read a double or an integer;
// anything else, including an absent value, counts as 0. Example: zPosition 2.5, absent, -1,
// ascending, gives -1, absent, 2.5.
std::vector<std::shared_ptr<Image>> Series::imagesSortedByKey(const std::string& key, bool ascending) const {
  auto sorted = images();
  const auto numeric = [&key](const std::shared_ptr<Image>& i) {
    const Value v = i->valueForKey(key);
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    return 0.0;
  };
  // UIDs compare as text, with an absent UID as the empty string, so it sorts first when
  // ascending.
  if (key == "sopInstanceUID") {
    std::stable_sort(sorted.begin(), sorted.end(), [ascending](const auto& a, const auto& b) {
      const auto x = a->sopInstanceUID().value_or(""), y = b->sopInstanceUID().value_or("");
      return ascending ? x < y : y < x;
    });
  } else {
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      return ascending ? numeric(a) < numeric(b) : numeric(b) < numeric(a);
    });
  }
  return sorted;
}

std::shared_ptr<ViewerState> Series::viewerState() const {
  const std::lock_guard g(lock());
  return viewerState_;
}

void Series::setViewerState(const std::shared_ptr<ViewerState>& state) {
  const std::lock_guard g(lock());
  // Setting the current state again is a no-op; otherwise the old state loses its back link before
  // the new one is stored.
  if (state == viewerState_) return;
  if (viewerState_) {
    const std::lock_guard gv(viewerState_->lock());
    viewerState_->series_.reset();
    viewerState_->markChanged();
  }
  viewerState_ = state;
  if (state) {
    if (auto* ctx = managedObjectContext()) {
      ctx->adopt(state);
    } else if (!state->managedObjectContext()) {
      state->lock_ = lockPointer();
    }
    const std::lock_guard gv(state->lock());
    state->series_ = weak_from_this();
    state->markChanged();
  }
  markChanged();
}

namespace {

// The stored attributes of a direction lie together, axial first, each
// direction's six in the same order.
constexpr int kStackSlots = attr::imageSagittalSizeX - attr::imageAxialSizeX;
// These checks hold the slot arithmetic: six slots per direction, laid out back to back from
// imageAxialSizeX, with spacing Z last (+5). stackSlot(d, k) is imageAxialSizeX + 6 · indexOf(d) +
// k; for indexOf 1 and k 5 that is slot +11.
static_assert(kStackSlots == 6 && attr::imageCoronalSizeX - attr::imageSagittalSizeX == kStackSlots);
static_assert(attr::imageAxialPixelSpacingZ - attr::imageAxialSizeX == 5);
int stackSlot(Direction d, int k) { return attr::imageAxialSizeX + kStackSlots * indexOf(d) + k; }

}  // namespace

StackGeometry Series::stack(Direction d) const {
  return {get<int>(stackSlot(d, 0)),   get<int>(stackSlot(d, 1)),   get<int>(stackSlot(d, 2)),
          get<float>(stackSlot(d, 3)), get<float>(stackSlot(d, 4)), get<float>(stackSlot(d, 5))};
}

void Series::setStack(Direction d, const StackGeometry& g) {
  set<int>(stackSlot(d, 0), g.sizeX);
  set<int>(stackSlot(d, 1), g.sizeY);
  set<int>(stackSlot(d, 2), g.sizeZ);
  set<float>(stackSlot(d, 3), g.spacingX);
  set<float>(stackSlot(d, 4), g.spacingY);
  set<float>(stackSlot(d, 5), g.spacingZ);
}

bool isComplete(const Series& series) {
  // An absent progress counts as 0. Example: 100 images need 400 steps. A series with no images
  // counts as complete, since 0 >= 0.
  return series.downloadProgress().value_or(0) >= kProgressStepsPerImage * series.imageCount();
}

// Example: 150 steps of 100 images give 150 / (100 · 4) = 0.375.
float progressFraction(int progress, int images) {
  if (images <= 0) return 0.0f;
  return static_cast<float>(progress) / (static_cast<float>(images) * static_cast<float>(kProgressStepsPerImage));
}

}  // namespace model
