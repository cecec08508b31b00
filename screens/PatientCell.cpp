#include "screens/PatientCell.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

namespace screens {

PatientCell::PatientCell(QWidget* parent)
    : QWidget(parent),
      name_(new QLabel(this)),
      birthDate_(new QLabel(this)),
      numImages_(new QLabel(this)),
      seriesDescription_(new QLabel(this)),
      note_(new QLabel(this)),
      details_(new QLabel(this)),
      preview_(new QLabel(this)),
      progressView_(new QProgressBar(this)),
      deleteButton_(new QToolButton(this)),
      cancelButton_(new QToolButton(this)) {
  setObjectName(kReuseIdentifier);
  name_->setObjectName("name");
  birthDate_->setObjectName("birthDate");
  numImages_->setObjectName("numImages");
  seriesDescription_->setObjectName("seriesDescription");
  preview_->setObjectName("preview");
  progressView_->setObjectName("progressView");

  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  preview_->setFixedSize(64, 64);
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setScaledContents(false);
  seriesDescription_->setWordWrap(true);
  note_->setObjectName("note");
  note_->setWordWrap(true);
  note_->setStyleSheet("color: #a06000;");
  note_->hide();
  details_->setObjectName("details");
  details_->setStyleSheet("color: #666;");
  details_->hide();
  progressView_->setRange(0, 1000);
  progressView_->setTextVisible(false);
  progressView_->setMaximumHeight(8);

  deleteButton_->setText(tr("Delete"));
  deleteButton_->setObjectName("deleteButton");
  deleteButton_->setStyleSheet("QToolButton { background: #d33; color: white; border-radius: 4px; padding: 4px 8px; }");
  deleteButton_->hide();
  cancelButton_->setText(tr("Cancel"));
  cancelButton_->setObjectName("cancelButton");
  cancelButton_->setToolTip(tr("Stop this transfer"));
  cancelButton_->hide();

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setHorizontalSpacing(8);
  layout->setVerticalSpacing(1);
  layout->addWidget(preview_, 0, 0, 6, 1);
  layout->addWidget(name_, 0, 1, 1, 2);
  layout->addWidget(birthDate_, 1, 1);
  layout->addWidget(numImages_, 1, 2, Qt::AlignRight);
  layout->addWidget(seriesDescription_, 2, 1, 1, 2);
  layout->addWidget(note_, 3, 1, 1, 2);
  layout->addWidget(details_, 4, 1, 1, 2);
  layout->addWidget(progressView_, 5, 1, 1, 2);
  layout->addWidget(deleteButton_, 0, 3, 6, 1, Qt::AlignVCenter);
  layout->addWidget(cancelButton_, 0, 4, 6, 1, Qt::AlignVCenter);
  layout->setColumnStretch(1, 1);
}

void PatientCell::setAlpha(QWidget* widget, double alpha) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  if (alpha >= 1.0) {
    if (effect) widget->setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
  }
  effect->setOpacity(alpha);
}

double PatientCell::alpha(const QWidget* widget) {
  const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
  return effect ? effect->opacity() : 1.0;
}

}  // namespace screens
