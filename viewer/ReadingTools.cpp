/*
 * Builds a bar of reading controls for one view and a separate measurement-list panel, and
 * forwards their changes to the view's core whenever it has one. The chosen tool is kept in tool_
 * so it can be sent again after a series change or a reset. Slab mode and thickness are read back
 * from the widgets on every change and passed on together. A timer advances the cine one frame per
 * tick, and refreshList rebuilds the list only when the session's revision or the shown series
 * changed.
 */
#include "viewer/ReadingTools.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <array>

#include "viewer/EAGLView.h"
#include "viewer/RenderViewCore.h"

namespace viewer {

namespace {

using render::MeasurementKind;

// An empty kind stands for the quick length; key is the shortcut letter shown in the menu, empty
// when there is none.
struct ToolEntry {
  std::optional<MeasurementKind> kind;
  const char* title;
  const char* key;
};
// Menu order; setTool also searches this table to put the matching title on the tool button.
const std::array<ToolEntry, 6> kTools = {{
    {std::nullopt, QT_TRANSLATE_NOOP("ReadingTools", "Quick length"), ""},
    {MeasurementKind::Length, QT_TRANSLATE_NOOP("ReadingTools", "Length"), "L"},
    {MeasurementKind::Angle, QT_TRANSLATE_NOOP("ReadingTools", "Angle"), "A"},
    {MeasurementKind::Cobb, QT_TRANSLATE_NOOP("ReadingTools", "Cobb angle"), "C"},
    {MeasurementKind::Ellipse, QT_TRANSLATE_NOOP("ReadingTools", "Ellipse"), "E"},
    {MeasurementKind::Rectangle, QT_TRANSLATE_NOOP("ReadingTools", "Rectangle"), "B"},
}};

// The thicknesses [ and ] step through, in millimetres.
constexpr std::array<double, 13> kThicknessSteps = {1, 2, 3, 5, 7.5, 10, 15, 20, 30, 40, 50, 75, 100};

// Slab modes in the order of the mode box and of the S key.
constexpr std::array<render::SlabMode, 4> kSlabModes = {render::SlabMode::Off, render::SlabMode::Maximum,
                                                        render::SlabMode::Minimum, render::SlabMode::Mean};

QToolButton* makeButton(QWidget* parent, const QString& text, const QString& tip) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setToolTip(tip);
  // Buttons never take focus, so key presses keep going to the picture.
  b->setFocusPolicy(Qt::NoFocus);  // keys stay with the picture
  return b;
}

}  // namespace

ReadingTools::ReadingTools(EAGLView* view, QWidget* parent) : QWidget(parent), view_(view) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 2, 8, 2);

  toolButton_ = makeButton(this, tr("Quick length"), tr("Measuring tool (L, A, C, E, B)"));
  toolButton_->setPopupMode(QToolButton::InstantPopup);
  makeToolMenu();
  listButton_ = makeButton(this, tr("Measurements"), tr("The series' measurements (K)"));
  listButton_->setCheckable(true);

  slabMode_ = new QComboBox(this);
  slabMode_->setFocusPolicy(Qt::NoFocus);
  slabMode_->setToolTip(tr("Thick slab of whole slices (S)"));
  slabMode_->addItems({tr("Slab off"), tr("MIP"), tr("MinIP"), tr("Mean")});
  slabThickness_ = new QDoubleSpinBox(this);
  // Spin boxes take focus only when clicked, so a value can be typed without grabbing keys
  // otherwise.
  slabThickness_->setFocusPolicy(Qt::ClickFocus);
  slabThickness_->setToolTip(tr("Slab thickness ([ and ])"));
  slabThickness_->setRange(0.5, 1000);
  slabThickness_->setDecimals(1);
  slabThickness_->setSuffix(tr(" mm"));
  slabThickness_->setValue(10);

  playButton_ = makeButton(this, tr("Play"), tr("Play or pause the slices (Space)"));
  playButton_->setCheckable(true);
  fpsBox_ = new QSpinBox(this);
  fpsBox_->setFocusPolicy(Qt::ClickFocus);
  fpsBox_->setToolTip(tr("Frames per second"));
  fpsBox_->setRange(CineRate::kMinimum, CineRate::kMaximum);
  fpsBox_->setValue(CineRate::kDefault);
  fpsBox_->setSuffix(tr(" fps"));
  cineTimer_ = new QTimer(this);
  // Uses the interval for CineRate's starting rate until setFramesPerSecond changes it.
  cineTimer_->setInterval(rate_.intervalMs());

  layout->addWidget(toolButton_);
  layout->addWidget(listButton_);
  layout->addStretch(1);
  layout->addWidget(slabMode_);
  layout->addWidget(slabThickness_);
  layout->addStretch(1);
  layout->addWidget(playButton_);
  layout->addWidget(fpsBox_);

  // The list of measurements, for the screen to place.
  panel_ = new QWidget(parent);
  auto* panelLayout = new QVBoxLayout(panel_);
  panelLayout->setContentsMargins(4, 4, 4, 4);
  panelLayout->addWidget(new QLabel(tr("Measurements"), panel_));
  list_ = new QListWidget(panel_);
  list_->setFocusPolicy(Qt::NoFocus);
  panelLayout->addWidget(list_, 1);
  deleteButton_ = new QPushButton(tr("Delete"), panel_);
  deleteButton_->setFocusPolicy(Qt::NoFocus);
  deleteButton_->setToolTip(tr("Delete the selected measurement (Delete, Backspace)"));
  panelLayout->addWidget(deleteButton_);
  panel_->setMinimumWidth(220);
  panel_->setMaximumWidth(320);
  panel_->hide();

  QObject::connect(listButton_, &QToolButton::toggled, panel_, &QWidget::setVisible);
  // Both slab controls feed applySlab, so any change of mode or thickness reaches the core at
  // once.
  QObject::connect(slabMode_, &QComboBox::currentIndexChanged, this, [this] { applySlab(); });
  QObject::connect(slabThickness_, &QDoubleSpinBox::valueChanged, this, [this] { applySlab(); });
  QObject::connect(playButton_, &QToolButton::toggled, this, [this](bool on) { setPlaying(on); });
  QObject::connect(fpsBox_, &QSpinBox::valueChanged, this, [this](int fps) { setFramesPerSecond(fps); });
  // Each tick moves the cine one frame; ticks arriving while the view has no core are ignored.
  QObject::connect(cineTimer_, &QTimer::timeout, this, [this] {
    if (auto* core = view_->core()) core->advanceCine();
  });
  QObject::connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // The item's UserRole data holds the measurement index that refreshList stored.
    if (auto* core = view_->core()) core->showMeasurement(item->data(Qt::UserRole).toInt());
  });
  QObject::connect(deleteButton_, &QPushButton::clicked, this, [this] {
    if (auto* core = view_->core()) core->deleteSelectedMeasurement();
  });
}

ReadingTools::~ReadingTools() = default;

void ReadingTools::makeToolMenu() {
  toolMenu_ = new QMenu(toolButton_);
  for (const ToolEntry& t : kTools) {
    QString title = tr(t.title);
    // The tab puts the key in the menu's shortcut column; entries with an empty key get none.
    if (*t.key) title += QString("\t%1").arg(t.key);
    QAction* action = toolMenu_->addAction(title);
    // The kind is copied so that each action's lambda keeps its own tool.
    const auto kind = t.kind;
    QObject::connect(action, &QAction::triggered, this, [this, kind] {
      setTool(kind);
      if (measureMode_) measureMode_();
    });
  }
  toolButton_->setMenu(toolMenu_);
}

// tool_ is always stored, even when the view has no core, so seriesChanged can hand it on later.
void ReadingTools::setTool(std::optional<render::MeasurementKind> tool) {
  tool_ = tool;
  for (const ToolEntry& t : kTools) {
    if (t.kind == tool) toolButton_->setText(tr(t.title));
  }
  if (auto* core = view_->core()) core->setMeasureTool(tool);
}

// Sends the stored tool again to the button and the core.
void ReadingTools::resetTool() { setTool(tool_); }

render::SlabSettings ReadingTools::slab() const {
  // The combo box reports -1 when it has no current item; clamping to 0 reads that as Off.
  const int i = std::max(slabMode_->currentIndex(), 0);
  return {kSlabModes[static_cast<std::size_t>(i)], slabThickness_->value()};
}

// A mode not listed in kSlabModes leaves the combo box unchanged, while the thickness is still
// taken.
void ReadingTools::setSlab(const render::SlabSettings& slab) {
  for (std::size_t i = 0; i < kSlabModes.size(); ++i) {
    if (kSlabModes[i] == slab.mode) slabMode_->setCurrentIndex(static_cast<int>(i));
  }
  slabThickness_->setValue(slab.thicknessMM);
  applySlab();
}

void ReadingTools::applySlab() {
  // Thickness only matters while a slab mode is on, so its box is disabled when the mode is Off.
  slabThickness_->setEnabled(slab().mode != render::SlabMode::Off);
  if (auto* core = view_->core()) core->setSlab(slab());
}

// Moves to the next listed thickness in the given direction. From 10 it goes up to 15 or down to
// 7.5; from an unlisted 6 it goes to 7.5 or 5. Past either end the value stays as it is. The 1e-9
// margin keeps the current value from being chosen again.
void ReadingTools::stepThickness(int direction) {
  const double now = slabThickness_->value();
  double next = now;
  if (direction > 0) {
    for (const double t : kThicknessSteps) {
      if (t > now + 1e-9) {
        next = t;
        break;
      }
    }
  } else {
    for (auto it = kThicknessSteps.rbegin(); it != kThicknessSteps.rend(); ++it) {
      if (*it < now - 1e-9) {
        next = *it;
        break;
      }
    }
  }
  slabThickness_->setValue(next);
}

bool ReadingTools::playing() const { return cineTimer_->isActive(); }

void ReadingTools::setPlaying(bool play) {
  // Playing starts only with a core and a shown series; any other request stops the timer.
  const bool can = play && view_->core() && view_->shownSeries();
  if (can) {
    cineTimer_->start(rate_.intervalMs());
  } else {
    cineTimer_->stop();
  }
  // Blocking the button's signals keeps setChecked from emitting toggled and calling setPlaying
  // again.
  const QSignalBlocker block(playButton_);
  playButton_->setChecked(can);
  playButton_->setText(can ? tr("Pause") : tr("Play"));
}

void ReadingTools::setFramesPerSecond(int fps) {
  rate_.setFramesPerSecond(fps);
  cineTimer_->setInterval(rate_.intervalMs());
  const QSignalBlocker block(fpsBox_);
  // The box shows the rate that rate_ reports back after the change, with signals blocked so it
  // does not feed back here.
  fpsBox_->setValue(rate_.framesPerSecond());
}

void ReadingTools::seriesChanged() {
  setPlaying(false);
  if (auto* core = view_->core()) core->measurements().setTool(tool_);
  // Resetting the listed revision forces refreshList to rebuild the list for the new series.
  listedRevision_ = -1;
  applySlab();
  refreshList();
}

bool ReadingTools::runCommand(ViewerCommand command) {
  const auto pick = [this](std::optional<MeasurementKind> kind) {
    // Without a shown series, a tool key is still consumed but changes nothing.
    if (!view_->shownSeries()) return true;
    setTool(kind);
    if (measureMode_) measureMode_();
    return true;
  };
  switch (command) {
    case ViewerCommand::ToolLength:
      return pick(MeasurementKind::Length);
    case ViewerCommand::ToolAngle:
      return pick(MeasurementKind::Angle);
    case ViewerCommand::ToolCobb:
      return pick(MeasurementKind::Cobb);
    case ViewerCommand::ToolEllipse:
      return pick(MeasurementKind::Ellipse);
    case ViewerCommand::ToolRectangle:
      return pick(MeasurementKind::Rectangle);
    case ViewerCommand::ToggleMeasurementList:
      listButton_->toggle();
      return true;
    case ViewerCommand::CycleSlab:
      // Wraps round: Mean (index 3) goes back to Off (0). The index change then reaches applySlab
      // through the combo box's signal.
      slabMode_->setCurrentIndex((slabMode_->currentIndex() + 1) % slabMode_->count());
      return true;
    case ViewerCommand::SlabThicker:
      stepThickness(1);
      return true;
    case ViewerCommand::SlabThinner:
      stepThickness(-1);
      return true;
    case ViewerCommand::PlayCine:
      setPlaying(!playing());
      return true;
    default:
      return false;
  }
}

void ReadingTools::refreshList() {
  RenderViewCore* core = view_->core();
  const MeasurementSession* session = core ? &core->measurements() : nullptr;
  const void* series = view_->shownSeries().get();
  const int revision = session ? session->revision() : -1;
  // With no core the revision is -1, so a view without a core and with no series matches the state
  // after a reset and keeps the list empty.
  if (revision == listedRevision_ && series == listedSeries_) {
    // Only the selection may have changed.
    const auto selected = session ? session->selected() : std::nullopt;
    for (int i = 0; i < list_->count(); ++i) {
      QListWidgetItem* item = list_->item(i);
      item->setSelected(selected && item->data(Qt::UserRole).toInt() == *selected);
    }
    return;
  }
  listedRevision_ = revision;
  listedSeries_ = series;
  list_->clear();
  // The list stays empty when there is no session or no shown series.
  if (!session || !series) return;
  for (int i = 0; i < static_cast<int>(session->measurements().size()); ++i) {
    auto* item = new QListWidgetItem(QString::fromStdString(session->summary(i)), list_);
    // The index in UserRole is what a click later passes to showMeasurement.
    item->setData(Qt::UserRole, i);
    item->setSelected(session->selected() == i);
  }
}

}  // namespace viewer
