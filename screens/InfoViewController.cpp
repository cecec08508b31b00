#include "screens/InfoViewController.h"

#include <QLabel>
#include <QVBoxLayout>

namespace screens {

InfoViewController::InfoViewController(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Information"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Information"), this));
}

}  // namespace screens
