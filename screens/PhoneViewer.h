#pragma once
// The phone's viewer page: one view (no split on a phone's screen) with
// the Series menu of its bar to switch to any series of the library.
class QWidget;

namespace viewer {
class DetailViewController;
}

namespace screens {

class PatientsViewController;

// The page (a viewer::ViewLayout) around `detail`, showing the library of `list`.
QWidget* makePhoneViewer(viewer::DetailViewController* detail, PatientsViewController* list);

}  // namespace screens
