#include "screens/PacsSearchViewController.h"

#include <QLabel>
#include <QVBoxLayout>

namespace screens {

PacsSearchViewController::PacsSearchViewController(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Search"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Search"), this));
}

}  // namespace screens
