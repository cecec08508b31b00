/*
 * Builds the retrieval the transfer queue hands to each import. The context is locked on every
 * call, so a closed library gives a failure. The series' recorded archive name selects the
 * archive, and the series is moved into folder, passing the study UID and patient ID and honouring
 * stop.
 */
#include "library/PacsRetrieval.h"

#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "pacs/PacsCommands.h"

namespace library {

import::SeriesImporter::Retrieval pacsRetrieval(std::weak_ptr<model::ManagedObjectContext> context) {
  return [context](model::Series& series, const std::string& folder, std::stop_token stop) {
    const auto store = context.lock();
    if (!store) return pacs::Outcome::failure("The library is closed");
    pacs::PacsCommands commands(store);
    // From the archive the series was found in (the default one for series
    // of an earlier release).
    const std::string archiveName = series.archiveName().value_or("");
    const auto archive = pacs::PacsCommands::archiveNamed(archiveName);
    // An empty or unknown name that archiveNamed cannot resolve is refused.
    if (!archive)
      return pacs::Outcome::failure(pacs::OutcomeKind::Refused,
                                    "The archive \"" + archiveName + "\" is no longer in the settings");
    commands.setArchive(*archive);
    return commands
        .moveSeries(series.seriesInstanceUID().value_or(""), folder, series.studyInstanceUID().value_or(""),
                    series.patientID().value_or(""), stop)
        .outcome;
  };
}

}  // namespace library
