/*
 * Turns a key press into a viewer command, and lists the shortcuts for the help overlay.
 * commandForKey looks at the typed text first, so characters whose key and modifiers differ
 * between keyboard layouts still match. Only after that does it turn away Ctrl, Alt and Meta
 * combinations and switch on the key code. shortcutList is written by hand and nothing ties it to
 * the mapping, so a key changed in one must be changed in the other.
 */
#include "viewer/ViewerKeys.h"

#include <QObject>

namespace viewer {

ViewerCommand commandForKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  // "?" arrives as Shift+/ on many layouts: its text tells.
  if (text == "?") return ViewerCommand::ShowShortcuts;
  // These text checks run before the modifier test, so a character reached with a modifier still
  // gives its command.
  if (text == "+") return ViewerCommand::ZoomIn;
  if (text == "[") return ViewerCommand::SlabThinner;
  if (text == "]") return ViewerCommand::SlabThicker;
  if (text == ".") return ViewerCommand::NextVolume;
  if (text == ",") return ViewerCommand::PreviousVolume;
  if (text == ">") return ViewerCommand::NextSeries;
  if (text == "<") return ViewerCommand::PreviousSeries;
  // Shift is not tested here, so Shift+R still resets the view; Ctrl, Alt or Meta with any key not
  // matched by its text gives None.
  if (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return ViewerCommand::None;
  switch (key) {
    // Up and Right both step forward, and Down and Left both step back.
    case Qt::Key_Up:
    case Qt::Key_Right:
      return ViewerCommand::NextSlice;
    case Qt::Key_Down:
    case Qt::Key_Left:
      return ViewerCommand::PreviousSlice;
    case Qt::Key_PageUp:
      return ViewerCommand::PageForward;
    case Qt::Key_PageDown:
      return ViewerCommand::PageBack;
    case Qt::Key_Home:
      return ViewerCommand::FirstSlice;
    case Qt::Key_End:
      return ViewerCommand::LastSlice;
    // The plus and minus commands also take the Equal and Underscore codes, which share those
    // keys.
    case Qt::Key_Plus:
    case Qt::Key_Equal:
      return ViewerCommand::ZoomIn;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
      return ViewerCommand::ZoomOut;
    case Qt::Key_R:
      return ViewerCommand::ResetView;
    case Qt::Key_N:
      return ViewerCommand::ModeNavigate;
    case Qt::Key_W:
      return ViewerCommand::ModeWindow;
    case Qt::Key_M:
      return ViewerCommand::ModeMeasure;
    case Qt::Key_I:
      return ViewerCommand::ToggleInformation;
    // These codes cover "?" when the text is empty, as with the default argument.
    case Qt::Key_Question:
    case Qt::Key_F1:
      return ViewerCommand::ShowShortcuts;
    case Qt::Key_Escape:
      return ViewerCommand::CloseShortcuts;
    // The digits choose CT presets in the order of WindowPreset's names: 1 soft tissue, 2 lung, 3
    // bone, 4 brain; 0 the image's own window.
    case Qt::Key_1:
      return ViewerCommand::PresetSoftTissue;
    case Qt::Key_2:
      return ViewerCommand::PresetLung;
    case Qt::Key_3:
      return ViewerCommand::PresetBone;
    case Qt::Key_4:
      return ViewerCommand::PresetBrain;
    case Qt::Key_0:
      return ViewerCommand::ImageWindow;
    // Period and Comma repeat the text checks for calls made without text.
    case Qt::Key_Period:
      return ViewerCommand::NextVolume;
    case Qt::Key_Comma:
      return ViewerCommand::PreviousVolume;
    // Reading.
    case Qt::Key_Delete:
    // Either key removes the selected measurement.
    case Qt::Key_Backspace:
      return ViewerCommand::DeleteMeasurement;
    case Qt::Key_L:
      return ViewerCommand::ToolLength;
    case Qt::Key_A:
      return ViewerCommand::ToolAngle;
    case Qt::Key_C:
      return ViewerCommand::ToolCobb;
    case Qt::Key_E:
      return ViewerCommand::ToolEllipse;
    case Qt::Key_B:
      return ViewerCommand::ToolRectangle;
    case Qt::Key_K:
      return ViewerCommand::ToggleMeasurementList;
    case Qt::Key_S:
      return ViewerCommand::CycleSlab;
    case Qt::Key_BracketLeft:
      return ViewerCommand::SlabThinner;
    case Qt::Key_BracketRight:
      return ViewerCommand::SlabThicker;
    case Qt::Key_Space:
      return ViewerCommand::PlayCine;
    // Any key not listed gives None, with or without Shift.
    default:
      return ViewerCommand::None;
  }
}

// Translated through QObject::tr on each call, so the texts follow the current language; the order
// here is the order shown.
std::vector<std::pair<QString, QString>> shortcutList() {
  return {
      {QObject::tr("Wheel, arrow keys"), QObject::tr("Previous or next slice")},
      {QObject::tr("Page Up / Page Down"), QObject::tr("Ten slices on or back")},
      {QObject::tr("Home / End"), QObject::tr("First or last slice")},
      {QObject::tr("Ctrl + wheel, + / -"), QObject::tr("Zoom (the wheel about the pointer)")},
      {QObject::tr("R, double click"), QObject::tr("Fit the image to the view")},
      {QObject::tr("N / W / M"), QObject::tr("Navigate, window/level, measure")},
      {QObject::tr("1 2 3 4"), QObject::tr("CT window: soft tissue, lung, bone, brain")},
      {QObject::tr("0"), QObject::tr("The image's own window")},
      {QObject::tr("I"), QObject::tr("Information on the image on or off")},
      {QObject::tr("Right button, long press"), QObject::tr("Move the crosshair")},
      {QObject::tr("L / A / C / E / B"), QObject::tr("Measure: length, angle, Cobb angle, ellipse, rectangle (kept)")},
      {QObject::tr("Drag, or tap point by point"), QObject::tr("Draw a measurement; drag a handle or the line to move it")},
      {QObject::tr("Delete / Backspace"), QObject::tr("Delete the selected measurement")},
      {QObject::tr("K"), QObject::tr("List of measurements on or off")},
      {QObject::tr("S"), QObject::tr("Thick slab: MIP, MinIP, mean, off")},
      {QObject::tr("[ / ]"), QObject::tr("Thinner or thicker slab")},
      {QObject::tr(", / ."), QObject::tr("Previous or next volume (or block)")},
      {QObject::tr("< / >"), QObject::tr("Previous or next series of the library in this view")},
      {QObject::tr("Drag a library row onto a view"), QObject::tr("Show that series there")},
      {QObject::tr("Space"), QObject::tr("Play or pause the slices (cine)")},
      {QObject::tr("? or F1"), QObject::tr("This list (Esc closes it)")},
  };
}

}  // namespace viewer
