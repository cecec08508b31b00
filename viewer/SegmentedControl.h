#pragma once
// A row of exclusive segments with titles and tags: the direction control
// and the mode tab bar of the viewer screen. Unlike a QTabBar it can have no
// segment selected, and selecting from code sends no action: only the user's
// choice of another segment reaches the handler.
#include <QWidget>
#include <functional>
#include <vector>

class QToolButton;

namespace viewer {

class SegmentedControl : public QWidget {
 public:
  struct Item {
    QString title;
    int tag = 0;
  };
  explicit SegmentedControl(std::vector<Item> items, QWidget* parent = nullptr);

  int numberOfSegments() const { return static_cast<int>(buttons_.size()); }
  // -1: none selected.
  int selectedSegmentIndex() const { return selected_; }
  void setSelectedSegmentIndex(int index);
  int tagForSegment(int index) const;
  QString titleForSegment(int index) const;
  void setTitleForSegment(int index, const QString& title);
  void setEnabledForSegment(int index, bool enabled);
  bool isEnabledForSegment(int index) const;
  QToolButton* button(int index) const;

  // Called with the newly selected index when the user picks a segment.
  void setValueChangedHandler(std::function<void(int index)> handler) { handler_ = std::move(handler); }
  // Called when the user picks the segment already selected.
  void setReselectedHandler(std::function<void(int index)> handler) { reselected_ = std::move(handler); }

 private:
  void userSelected(int index);

  std::vector<Item> items_;
  std::vector<QToolButton*> buttons_;  // children of this widget
  int selected_ = -1;
  std::function<void(int)> handler_;
  std::function<void(int)> reselected_;
};

}  // namespace viewer
