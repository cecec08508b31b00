#pragma once
#include <memory>

namespace model {
class Series;
}

namespace screens {

class PacsSearchViewController;
class InfoViewController;
class NewsViewController;

// How the search screen talks back to the screen that presented it.
class PacsSearchViewControllerDelegate {
 public:
  virtual ~PacsSearchViewControllerDelegate() = default;
  virtual void pacsSearchViewControllerDidCancel(PacsSearchViewController* controller) = 0;
  // The user picked a search result (a series outside the store).
  virtual void pacsSearchViewControllerDidSave(PacsSearchViewController* controller,
                                               std::shared_ptr<model::Series> series) = 0;
};

class InfoViewControllerDelegate {
 public:
  virtual ~InfoViewControllerDelegate() = default;
  virtual void infoViewControllerDidClose(InfoViewController* controller) = 0;
};

class NewsViewControllerDelegate {
 public:
  virtual ~NewsViewControllerDelegate() = default;
  virtual void newsViewControllerDidClose(NewsViewController* controller) = 0;
};

}  // namespace screens
