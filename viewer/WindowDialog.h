#pragma once
// A small dialog to type a window's centre and width in modality units (HU
// for CT), opened from the viewer's window menu.
#include <QDialog>

#include "viewer/WindowControl.h"

class QDoubleSpinBox;

namespace viewer {

class WindowDialog : public QDialog {
 public:
  WindowDialog(const ModalityWindow& current, const QString& unit, QWidget* parent = nullptr);
  ModalityWindow window() const;
  QDoubleSpinBox* centerBox() const { return center_; }
  QDoubleSpinBox* widthBox() const { return width_; }

 private:
  QDoubleSpinBox* center_ = nullptr;
  QDoubleSpinBox* width_ = nullptr;
};

}  // namespace viewer
