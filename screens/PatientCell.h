#pragma once
#include <QDate>
#include <QTime>
#include <QWidget>
#include <optional>

class QLabel;
class QProgressBar;
class QToolButton;

namespace screens {

// The table cell of the library list and of the search results: preview,
// patient name, birth date, image count, description and a progress bar.
class PatientCell : public QWidget {
 public:
  static constexpr const char* kReuseIdentifier = "PatientCell";

  explicit PatientCell(QWidget* parent = nullptr);

  QLabel* name() const { return name_; }
  QLabel* birthDate() const { return birthDate_; }
  QLabel* numImages() const { return numImages_; }
  QLabel* seriesDescription() const { return seriesDescription_; }
  // What tells rows of one patient apart: "Series 3 · 12-Mar-2024 14:03";
  // hidden when nothing is known.
  QLabel* seriesInfo() const { return seriesInfo_; }
  // What the import left out or did not get ("58 of 60 images arrived");
  // hidden when there is nothing to say.
  QLabel* note() const { return note_; }
  // Further facts of a search result (study date, patient ID, sex, whether
  // the series is in the library already); hidden when empty.
  QLabel* details() const { return details_; }
  QLabel* preview() const { return preview_; }
  QProgressBar* progressView() const { return progressView_; }
  // The row's delete control, shown while the list is being edited.
  QToolButton* deleteButton() const { return deleteButton_; }
  // Stops the row's transfer; shown while it runs.
  QToolButton* cancelButton() const { return cancelButton_; }
  // Tries a failed transfer again; shown on a failed row.
  QToolButton* retryButton() const { return retryButton_; }

  // "Series 3 · 12-Mar-2024 14:03" from what is known of the three.
  static QString seriesInfoText(std::optional<int> number, std::optional<QDate> date, std::optional<QTime> time);

  // Opacity of one element (1.0 or 0.5 in the list).
  static void setAlpha(QWidget* widget, double alpha);
  static double alpha(const QWidget* widget);

 private:
  QLabel* name_;
  QLabel* birthDate_;
  QLabel* numImages_;
  QLabel* seriesDescription_;
  QLabel* seriesInfo_;
  QLabel* note_;
  QLabel* details_;
  QLabel* preview_;
  QProgressBar* progressView_;
  QToolButton* deleteButton_;
  QToolButton* cancelButton_;
  QToolButton* retryButton_;
};

}  // namespace screens
