/*
 * Builds the phone's viewer page: a single-view layout around the detail viewer, which gets its
 * series from the list screen's context and has the list prepare each series' viewer state.
 */
#include "screens/PhoneViewer.h"

#include "model/ManagedObjectContext.h"
#include "screens/PatientsViewController.h"
#include "viewer/ViewLayout.h"

namespace screens {

QWidget* makePhoneViewer(viewer::DetailViewController* detail, PatientsViewController* list) {
  auto* page = new viewer::ViewLayout(detail);
  page->setSingleViewOnly(true);
  page->setLibrary([list] {
    const auto context = list->managedObjectContext();
    // With no context, the page gets an empty series list instead of failing.
    return context ? context->fetchSeries() : std::vector<std::shared_ptr<model::Series>>{};
  });
  page->setSeriesPreparer([list](const std::shared_ptr<model::Series>& s) { list->createViewerStateIfNeededFor(s); });
  return page;
}

}  // namespace screens
