#include "screens/PatientsViewController.h"

#include <QLabel>
#include <QVBoxLayout>

namespace screens {

PatientsViewController::PatientsViewController(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Series"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Library"), this));
}

void PatientsViewController::setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context) {
  managedObjectContext_ = std::move(context);
}

void PatientsViewController::startSeriesTimer() {}
void PatientsViewController::stopSeriesTimer() {}

}  // namespace screens
