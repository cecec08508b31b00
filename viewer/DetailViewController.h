#pragma once
#include <QWidget>
#include <memory>

namespace model {
class Series;
}

namespace viewer {

// The viewer screen: shows one series of the library.
class DetailViewController : public QWidget {
 public:
  explicit DetailViewController(QWidget* parent = nullptr);
  void setShownSeries(const std::shared_ptr<model::Series>& series);
  std::shared_ptr<model::Series> shownSeries() const { return shownSeries_; }

 private:
  std::shared_ptr<model::Series> shownSeries_;
};

}  // namespace viewer
