/*
 * Builds a form with two spin boxes, filled from the current window and suffixed with the unit,
 * plus OK and Cancel wired to accept and reject. window() reads whatever values the boxes hold at
 * that moment.
 */
#include "viewer/WindowDialog.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>

namespace viewer {

namespace {

QDoubleSpinBox* valueBox(double minimum, double value, const QString& unit, QWidget* parent) {
  auto* box = new QDoubleSpinBox(parent);
  box->setDecimals(1);
  // The upper limit is one million and one decimal is shown; the box clamps a typed value into its
  // range.
  box->setRange(minimum, 1e6);
  box->setValue(value);
  // An empty unit leaves the boxes with no suffix.
  if (!unit.isEmpty()) box->setSuffix(" " + unit);
  return box;
}

}  // namespace

WindowDialog::WindowDialog(const ModalityWindow& current, const QString& unit, QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Window"));
  auto* form = new QFormLayout(this);
  // The minimum of minus one million lets negative centres be typed.
  center_ = valueBox(-1e6, current.center, unit, this);
  // A window is never narrower than one unit.
  width_ = valueBox(kMinimumWindowWidth, current.width, unit, this);
  form->addRow(tr("Centre"), center_);
  form->addRow(tr("Width"), width_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  form->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

ModalityWindow WindowDialog::window() const { return {center_->value(), width_->value()}; }

}  // namespace viewer
