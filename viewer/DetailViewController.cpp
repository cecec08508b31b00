#include "viewer/DetailViewController.h"

#include <QLabel>
#include <QVBoxLayout>

#include "model/Series.h"

namespace viewer {

DetailViewController::DetailViewController(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(tr("Select a series"), this);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
}

void DetailViewController::setShownSeries(const std::shared_ptr<model::Series>& series) { shownSeries_ = series; }

}  // namespace viewer
