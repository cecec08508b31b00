#pragma once
// The viewer's keyboard: which key does what, and the short list of
// shortcuts shown behind "?" or F1.
#include <QString>
#include <Qt>
#include <utility>
#include <vector>

namespace viewer {

enum class ViewerCommand {
  None,
  NextSlice,
  PreviousSlice,
  PageForward,
  PageBack,
  FirstSlice,
  LastSlice,
  ZoomIn,
  ZoomOut,
  ResetView,
  ModeNavigate,
  ModeWindow,
  ModeMeasure,
  ToggleInformation,
  ShowShortcuts,
  CloseShortcuts,
  PresetSoftTissue,
  PresetLung,
  PresetBone,
  PresetBrain,
  ImageWindow,
  // Reading: kept measurements, thick slab, cine.
  DeleteMeasurement,
  ToolLength,
  ToolAngle,
  ToolCobb,
  ToolEllipse,
  ToolRectangle,
  ToggleMeasurementList,
  CycleSlab,
  SlabThicker,
  SlabThinner,
  PlayCine,
  NextVolume,      // also the next orientation block
  PreviousVolume,
  // The library's next or previous series in the active view (the layout's).
  NextSeries,
  PreviousSeries,
};

ViewerCommand commandForKey(int key, Qt::KeyboardModifiers modifiers, const QString& text = {});

// (keys, what they do), in the order shown.
std::vector<std::pair<QString, QString>> shortcutList();

}  // namespace viewer
