#pragma once
// The viewer screen: the render view of one series, with the direction
// control ("Axial", "Sagittal", "Coronal") as the title of its bar, the mode
// tab bar (tags 0 navigation, 1 window/level, 2 measurement), a screenshot
// button and a one-line status that reports where a screenshot went.
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/Idiom.h"
#include "viewer/PhotoAlbum.h"
#include "viewer/ViewerKeys.h"

class QLabel;
class QDialog;
class QMenu;
class QToolButton;

namespace model {
class Series;
}

namespace viewer {

class EAGLView;
class ReadingTools;
class SegmentedControl;

enum class InterfaceOrientation { Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight };

class DetailViewController : public QWidget {
 public:
  explicit DetailViewController(QWidget* parent = nullptr);
  ~DetailViewController() override;

  // Binds a series (or none, to clear the screen). Handing over the record
  // already shown (the same object) changes nothing.
  void setShownSeries(const std::shared_ptr<model::Series>& series);
  std::shared_ptr<model::Series> shownSeries() const { return shownSeries_; }

  void configureView();
  void setSegmentControlEnabled(bool enabled);
  // The mode tab bar's delegate: the selected item's tag becomes the mode.
  void tabBarDidSelectItem(int index);

  static bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation,
                                                     platform::Idiom idiom = platform::idiom());
  void willRotateToInterfaceOrientation();
  void willAnimateRotationToInterfaceOrientation();
  void didRotateFromInterfaceOrientation();

  SegmentedControl* viewDirectionSegmentControl() const { return viewDirectionSegmentControl_; }
  EAGLView* renderView() const { return renderView_; }
  SegmentedControl* modeTabBar() const { return modeTabBar_; }
  QToolButton* screenshotButton() const { return screenshotButton_; }
  QToolButton* informationButton() const { return informationButton_; }
  QToolButton* shortcutsButton() const { return shortcutsButton_; }
  QToolButton* windowButton() const { return windowButton_; }
  QMenu* windowMenu() const { return windowMenu_; }
  // Measuring tools, the list of measurements, thick slab and cine.
  ReadingTools* readingTools() const { return readingTools_; }
  // Opens the dialog to type a window in modality units (not modal to the
  // application: the picture follows once it is accepted).
  void typeWindow();
  QDialog* windowDialog() const { return windowDialog_; }
  QString statusText() const;

  // Gives the picture the keyboard (a series was opened with a click).
  void focusImage();
  // The viewer's keys pressed in `list` (1-4, 0, I, R, ...) go to the
  // picture; the list keeps its own movement keys.
  void takeViewerKeysFrom(QWidget* list);

  // Told of every screenshot (saved path or failure), besides the status line.
  void setScreenshotHandler(std::function<void(const SavedPhoto&)> handler) { screenshotHandler_ = std::move(handler); }

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void viewDidLoad();
  void viewWillAppear();
  void logMarker1Origin(int step) const;
  void screenshotTaken(const SavedPhoto& saved);
  void makeBarButtons(QWidget* bar);
  void makeWindowMenu();
  void updateWindowMenu();
  void nameDirections();
  bool runCommand(ViewerCommand command);
  void selectMode(int tag);
  bool shownStackHasReformats() const;
  void stackChanged();

  std::shared_ptr<model::Series> shownSeries_;
  // Children (owned through Qt parenthood).
  SegmentedControl* viewDirectionSegmentControl_ = nullptr;
  EAGLView* renderView_ = nullptr;
  SegmentedControl* modeTabBar_ = nullptr;
  QToolButton* screenshotButton_ = nullptr;
  QToolButton* informationButton_ = nullptr;
  QToolButton* shortcutsButton_ = nullptr;
  QToolButton* windowButton_ = nullptr;
  QMenu* windowMenu_ = nullptr;
  QDialog* windowDialog_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  ReadingTools* readingTools_ = nullptr;
  std::function<void(const SavedPhoto&)> screenshotHandler_;
  QWidget* keySource_ = nullptr;  // the list whose viewer keys come here
  bool landscape_ = false;
  bool sized_ = false;
};

}  // namespace viewer
