/*
 * Builds the row widget of the series lists and two static helpers. The constructor makes each
 * label, bar and button as a child, names them so tests and styles can find them, hides the
 * optional ones until a caller shows them, and places them all in one grid. setAlpha and alpha
 * keep a widget's opacity in a single QGraphicsOpacityEffect, and seriesInfoText formats the line
 * that tells a patient's series apart.
 */
#include "screens/PatientCell.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QToolButton>

namespace screens {

PatientCell::PatientCell(QWidget* parent)
    : QWidget(parent),
      name_(new QLabel(this)),
      birthDate_(new QLabel(this)),
      numImages_(new QLabel(this)),
      seriesDescription_(new QLabel(this)),
      seriesInfo_(new QLabel(this)),
      note_(new QLabel(this)),
      details_(new QLabel(this)),
      preview_(new QLabel(this)),
      progressView_(new QProgressBar(this)),
      deleteButton_(new QToolButton(this)),
      cancelButton_(new QToolButton(this)),
      retryButton_(new QToolButton(this)) {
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
  // The preview is a fixed 64 by 64 box and its contents are not scaled, so callers must scale the
  // pixmap to fit it.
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
  // A range of 0 to 1000 lets a 0 to 1 fraction map to tenths of a percent: 0.4 becomes 400.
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
  retryButton_->setText(tr("Retry"));
  retryButton_->setObjectName("retryButton");
  retryButton_->setToolTip(tr("Try this transfer again"));
  retryButton_->hide();
  seriesInfo_->setObjectName("seriesInfo");
  seriesInfo_->setStyleSheet("color: #555;");
  seriesInfo_->hide();
  // A narrow list (or the delete button in edit mode) shortens these lines
  // instead of pushing one into the next.
  for (QLabel* label : {name_, seriesInfo_}) label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setHorizontalSpacing(8);
  layout->setVerticalSpacing(1);
  // Name, then birth date and image count, then what tells the series
  // apart: each on a line of its own width, so none runs into another.
  layout->addWidget(preview_, 0, 0, 7, 1);
  layout->addWidget(name_, 0, 1, 1, 2);
  layout->addWidget(birthDate_, 1, 1);
  layout->addWidget(numImages_, 1, 2, Qt::AlignRight);
  layout->addWidget(seriesInfo_, 2, 1, 1, 2);
  layout->addWidget(seriesDescription_, 3, 1, 1, 2);
  layout->addWidget(note_, 4, 1, 1, 2);
  layout->addWidget(details_, 5, 1, 1, 2);
  layout->addWidget(progressView_, 6, 1, 1, 2);
  // The three buttons each span all seven rows, in columns 3 to 5, so any that is shown sits
  // centred on the row's height.
  layout->addWidget(deleteButton_, 0, 3, 7, 1, Qt::AlignVCenter);
  layout->addWidget(cancelButton_, 0, 4, 7, 1, Qt::AlignVCenter);
  layout->addWidget(retryButton_, 0, 5, 7, 1, Qt::AlignVCenter);
  // Only the text column stretches: extra width goes to the labels while the preview and the
  // buttons keep their size.
  layout->setColumnStretch(1, 1);
}

void PatientCell::setAlpha(QWidget* widget, double alpha) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  // Full opacity removes the effect instead of keeping one at 1.0, so an opaque widget paints with
  // no effect at all.
  if (alpha >= 1.0) {
    if (effect) widget->setGraphicsEffect(nullptr);
    return;
  }
  // The effect is made once per widget and reused on later calls; setGraphicsEffect gives the
  // widget ownership of it.
  if (!effect) {
    effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
  }
  effect->setOpacity(alpha);
}

double PatientCell::alpha(const QWidget* widget) {
  const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
  // A widget with no effect, or with an effect of another kind, counts as fully opaque.
  return effect ? effect->opacity() : 1.0;
}

}  // namespace screens

namespace screens {

QString PatientCell::seriesInfoText(std::optional<int> number, std::optional<QDate> date, std::optional<QTime> time) {
  QStringList parts;
  // Each part is added only when it is known: number 3 with a valid date and no time gives "Series
  // 3 · 12-Mar-2024" in an English locale.
  if (number) parts << tr("Series %1").arg(*number);
  if (date && date->isValid()) {
    QString when = QLocale().toString(*date, "dd-MMM-yyyy");
    // A time is added only beside a valid date; a time without a date is dropped.
    if (time && time->isValid()) when += " " + time->toString("HH:mm");
    parts << when;
  }
  // With nothing known the result is empty, which callers use to hide the label.
  return parts.join(QString::fromUtf8(" \u00b7 "));
}

}  // namespace screens
