/*
 * Builds one checkable, text-only tool button per item in a margin-free horizontal row, and keeps
 * the selection in selected_ rather than in a Qt button group, so no segment need be checked. A
 * click goes through userSelected, which checks only that button and then calls either the
 * value-changed handler for a new index or the reselected handler for the same one.
 * setSelectedSegmentIndex from code only updates the checks. Accessors given an index outside 0 to
 * count-1 return -1, an empty title or null.
 */
#include "viewer/SegmentedControl.h"

#include <QHBoxLayout>
#include <QToolButton>

namespace viewer {

SegmentedControl::SegmentedControl(std::vector<Item> items, QWidget* parent) : QWidget(parent), items_(std::move(items)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto* b = new QToolButton(this);
    b->setText(items_[i].title);
    b->setCheckable(true);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setFocusPolicy(Qt::NoFocus);
    const int index = static_cast<int>(i);
    // Each lambda keeps its own copy of the index. Clicking a checkable button flips its check by
    // itself, so userSelected has to set every button's check state again.
    QObject::connect(b, &QToolButton::clicked, this, [this, index] { userSelected(index); });
    layout->addWidget(b);
    buttons_.push_back(b);
  }
}

void SegmentedControl::setSelectedSegmentIndex(int index) {
  // Any out-of-range index, -1 included, clears the selection: index 5 with three segments leaves
  // every button unchecked.
  selected_ = (index >= 0 && index < numberOfSegments()) ? index : -1;
  for (int i = 0; i < numberOfSegments(); ++i) buttons_[static_cast<std::size_t>(i)]->setChecked(i == selected_);
}

void SegmentedControl::userSelected(int index) {
  // Compared before setSelectedSegmentIndex overwrites selected_, which would otherwise make every
  // click look unchanged.
  const bool changed = index != selected_;
  setSelectedSegmentIndex(index);  // also re-checks a segment clicked twice
  if (changed && handler_) handler_(index);
  if (!changed && reselected_) reselected_(index);
}

int SegmentedControl::tagForSegment(int index) const {
  return (index >= 0 && index < numberOfSegments()) ? items_[static_cast<std::size_t>(index)].tag : -1;
}

QString SegmentedControl::titleForSegment(int index) const {
  return (index >= 0 && index < numberOfSegments()) ? items_[static_cast<std::size_t>(index)].title : QString();
}

void SegmentedControl::setTitleForSegment(int index, const QString& title) {
  if (index < 0 || index >= numberOfSegments()) return;
  items_[static_cast<std::size_t>(index)].title = title;
  buttons_[static_cast<std::size_t>(index)]->setText(title);
}

void SegmentedControl::setEnabledForSegment(int index, bool enabled) {
  if (QToolButton* b = button(index)) b->setEnabled(enabled);
}

bool SegmentedControl::isEnabledForSegment(int index) const {
  const QToolButton* b = button(index);
  return b && b->isEnabled();
}

QToolButton* SegmentedControl::button(int index) const {
  // Null outside the range, so setEnabledForSegment ignores such an index and isEnabledForSegment
  // reports false.
  return (index >= 0 && index < numberOfSegments()) ? buttons_[static_cast<std::size_t>(index)] : nullptr;
}

}  // namespace viewer
