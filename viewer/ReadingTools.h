#pragma once
// The viewer's reading controls, beside the picture's own: the measuring
// tool (quick length or a kept length, angle, Cobb angle, ellipse,
// rectangle), the list of the series' measurements, the thick slab (mode
// and thickness) and cine (play/pause and frames per second). They act on
// one render view; the screen hands keys over through runCommand.
#include <QWidget>
#include <optional>

#include "render/Measurement.h"
#include "render/Slab.h"
#include "viewer/Cine.h"
#include "viewer/ViewerKeys.h"

class QComboBox;
class QDoubleSpinBox;
class QListWidget;
class QMenu;
class QPushButton;
class QSpinBox;
class QTimer;
class QToolButton;

namespace viewer {

class EAGLView;

class ReadingTools : public QWidget {
 public:
  // The bar; the measurement list is a separate widget (panel()) for the
  // screen to place beside the picture.
  ReadingTools(EAGLView* view, QWidget* parent);
  ~ReadingTools() override;

  // Asks for measure mode when a tool is picked.
  void setMeasureModeHandler(std::function<void()> handler) { measureMode_ = std::move(handler); }
  // The tool, slab and cine commands; false for others.
  bool runCommand(ViewerCommand command);
  // A new series (or none): cine stops, the list follows.
  void seriesChanged();
  // The measure mode was left or entered afresh: the quick length again.
  void resetTool();

  std::optional<render::MeasurementKind> tool() const { return tool_; }
  void setTool(std::optional<render::MeasurementKind> tool);
  render::SlabSettings slab() const;
  void setSlab(const render::SlabSettings& slab);
  bool playing() const;
  void setPlaying(bool play);
  int framesPerSecond() const { return rate_.framesPerSecond(); }
  void setFramesPerSecond(int fps);

  QToolButton* toolButton() const { return toolButton_; }
  QMenu* toolMenu() const { return toolMenu_; }
  QToolButton* listButton() const { return listButton_; }
  QComboBox* slabMode() const { return slabMode_; }
  QDoubleSpinBox* slabThickness() const { return slabThickness_; }
  QToolButton* playButton() const { return playButton_; }
  QSpinBox* fpsBox() const { return fpsBox_; }
  QWidget* panel() const { return panel_; }
  QListWidget* list() const { return list_; }
  QPushButton* deleteButton() const { return deleteButton_; }
  QTimer* cineTimer() const { return cineTimer_; }

  // Refreshes the list when the measurements changed (cheap otherwise).
  void refreshList();

 private:
  void makeToolMenu();
  void applySlab();
  void stepThickness(int direction);

  EAGLView* view_;
  std::function<void()> measureMode_;
  std::optional<render::MeasurementKind> tool_;
  CineRate rate_;
  int listedRevision_ = -1;
  const void* listedSeries_ = nullptr;
  // Children (owned through Qt parenthood; the panel by this object).
  QToolButton* toolButton_ = nullptr;
  QMenu* toolMenu_ = nullptr;
  QToolButton* listButton_ = nullptr;
  QComboBox* slabMode_ = nullptr;
  QDoubleSpinBox* slabThickness_ = nullptr;
  QToolButton* playButton_ = nullptr;
  QSpinBox* fpsBox_ = nullptr;
  QWidget* panel_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* deleteButton_ = nullptr;
  QTimer* cineTimer_ = nullptr;
};

}  // namespace viewer
