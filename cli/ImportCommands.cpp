// tavrin-cli import DIR / list: bring a local series into the library and
// show what the library holds.
#include <cstdio>
#include <variant>

#include "cli/Cli.h"
#include "import/LocalSeries.h"
#include "import/SeriesImporter.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"

namespace cli {
namespace {

int importFolder(const Arguments& args, Environment& env) {
  if (args.positional.size() != 1) {
    std::fprintf(stderr, "usage: tavrin-cli import DIR\n");
    return 2;
  }
  auto read = import::readLocalSeries(args.positional[0]);
  if (const auto* error = std::get_if<std::string>(&read)) {
    std::fprintf(stderr, "import: %s\n", error->c_str());
    return 1;
  }
  const auto& local = std::get<import::LocalSeries>(read);
  const auto context = env.store().managedObjectContext();
  if (!context) {
    std::fprintf(stderr, "import: cannot open the library: %s\n", env.store().lastError().c_str());
    return 1;
  }
  if (const std::string error = import::copyIntoSeriesFolder(local); !error.empty()) {
    std::fprintf(stderr, "import: %s\n", error.c_str());
    return 1;
  }
  model::Series& series = *local.series;
  const std::string folder = model::layout::seriesFolderPath(*series.seriesInstanceUID());
  // The preview of the middle image, as a search or the demonstration set makes it.
  const auto images = series.imagesSortedByKey("index", true);
  if (!images.empty()) {
    const auto& middle = images[images.size() / 2];
    const std::string path =
        folder + model::layout::dicomFileName(*series.seriesModality(), *middle->sopInstanceUID());
    if (auto preview = pacs::PacsCommands::generateThumbnailFrom(path, 128)) series.setPreviewImage(*preview);
  }

  context->insertObject(local.series);
  if (!env.store().saveContext()) return 1;

  import::SeriesImporter importer(context);
  const pacs::Outcome outcome = importer.moveSeriesToClient(local.series, env.stopToken());
  if (outcome.kind == pacs::OutcomeKind::Cancelled) {
    // The importer removed the files; the record goes too.
    context->deleteObject(local.series);
    env.store().saveContext();
    std::fprintf(stderr, "import: stopped\n");
    return 130;
  }
  std::printf("%s\n", series.seriesInstanceUID()->c_str());
  std::printf("progress %d/%d\n", series.downloadProgress().value_or(0), 4 * series.imageCount());
  if (const auto note = series.importNote()) std::printf("note: %s\n", note->c_str());
  if (!outcome) {
    std::fprintf(stderr, "import: %s\n", outcome.message.c_str());
    return 1;
  }
  return 0;
}

int listSeries(const Arguments&, Environment& env) {
  const auto context = env.store().managedObjectContext();
  if (!context) {
    std::fprintf(stderr, "list: cannot open the library: %s\n", env.store().lastError().c_str());
    return 1;
  }
  std::printf("UID\tpatient\tmodality\timages\tprogress\tfileSize\taxial\tsagittal\tcoronal\n");
  auto size = [](std::optional<int> x, std::optional<int> y, std::optional<int> z) {
    return std::to_string(x.value_or(0)) + "x" + std::to_string(y.value_or(0)) + "x" + std::to_string(z.value_or(0));
  };
  for (const auto& s : context->fetchSeries()) {
    std::printf("%s\t%s\t%s\t%d\t%d\t%lld\t%s\t%s\t%s\n", s->seriesInstanceUID().value_or("").c_str(),
                s->patientName().value_or("").c_str(), s->seriesModality().value_or("").c_str(), s->imageCount(),
                s->downloadProgress().value_or(0), static_cast<long long>(s->fileSize().value_or(0)),
                size(s->imageAxialSizeX(), s->imageAxialSizeY(), s->imageAxialSizeZ()).c_str(),
                size(s->imageSagittalSizeX(), s->imageSagittalSizeY(), s->imageSagittalSizeZ()).c_str(),
                size(s->imageCoronalSizeX(), s->imageCoronalSizeY(), s->imageCoronalSizeZ()).c_str());
  }
  return 0;
}

}  // namespace

void addImportCommands(CommandTable& table) {
  table["import"] = {"import DIR    import the DICOM files of one series from a local folder", importFolder};
  table["list"] = {"list          one line per stored series", listSeries};
}

}  // namespace cli
