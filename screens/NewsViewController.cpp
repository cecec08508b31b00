#include "screens/NewsViewController.h"

#include <QLabel>
#include <QVBoxLayout>

namespace screens {

NewsViewController::NewsViewController(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("News"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("News"), this));
}

}  // namespace screens
