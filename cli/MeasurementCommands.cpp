// tavrin-cli measurements: the measurements kept with a stored series, one
// line each or as JSON, with region statistics computed afresh from the
// stored samples.
#include <cstdio>
#include <string>

#include "cli/Cli.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "render/Measurement.h"
#include "render/RegionStatistics.h"

namespace cli {
namespace {

// Serves both as the message for wrong arguments and as the registered usage line, from which the
// command's options are read: the bracketed "--json" makes json a flag, and any other option is
// refused.
const char* const kUsage = "measurements UID [--json]";

// "%.6g" keeps six significant digits and switches to exponent form for very small or large
// values, so 12.3456789 becomes "12.3457" and 0.0000123 becomes "1.23e-05".
std::string number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

std::string unitOf(const model::Series& series) { return render::modalityUnit(render::pixelFormatOf(series)); }

// Builds one JSON object by string concatenation, and its fields depend on the kind: Length reads
// the first two points, Angle three, Cobb four. Every other kind is treated as a region whose area
// comes from the first two points, so m.points must hold at least as many points as its kind
// reads.
std::string json(const model::Series& series, const render::Measurement& m,
                 const std::optional<render::RegionStatistics>& stats, const std::string& unit) {
  std::string out = "{\"kind\":\"" + render::kindName(m.kind) + "\",\"direction\":\"" +
                    render::directionName(series, m.direction) + "\",\"sliceIndex\":" + std::to_string(m.slice) + ",\"points\":[";
  for (std::size_t i = 0; i < m.points.size(); ++i) {
    // A comma goes before every point but the first, so two points give "[[1,2],[3,4]]".
    out += (i ? ",[" : "[") + number(m.points[i].x) + "," + number(m.points[i].y) + "]";
  }
  out += "]";
  const auto& p = m.points;
  switch (m.kind) {
    case render::MeasurementKind::Length:
      out += ",\"lengthMM\":" + number(render::distance(p[0], p[1]));
      break;
    case render::MeasurementKind::Angle:
      out += ",\"degrees\":" + number(render::angleDegrees(p[0], p[1], p[2]));
      break;
    case render::MeasurementKind::Cobb:
      out += ",\"degrees\":" + number(render::cobbDegrees(p[0], p[1], p[2], p[3]));
      break;
    default:
      out += ",\"areaMM2\":" + number(render::regionAreaMM2(m.kind, p[0], p[1]));
      // Without statistics the region object ends after its area, and no unit is written.
      if (stats) {
        out += ",\"pixels\":" + std::to_string(stats->count) + ",\"mean\":" + number(stats->mean) +
               ",\"sd\":" + number(stats->standardDeviation) + ",\"min\":" + number(stats->minimum) +
               ",\"max\":" + number(stats->maximum) + ",\"unit\":\"" + unit + "\"";
      }
      break;
  }
  return out + "}";
}

int measurementsCommand(const Arguments& args, Environment& env) {
  if (args.positional.size() != 1) {
    std::fprintf(stderr, "usage: tavrin-cli %s\n", kUsage);
    return 2;
  }
  const std::string uid = args.positional.front();
  // The UID is checked before the library is opened, so a malformed argument exits with 2 without
  // touching the store.
  if (!model::layout::isValidUID(uid)) {
    std::fprintf(stderr, "not a valid series UID: \"%s\"\n", uid.c_str());
    return 2;
  }
  if (const auto opened = env.store().open(); !opened) {
    std::fprintf(stderr, "measurements: the library could not be opened: %s\n", opened.message.c_str());
    return 1;
  }
  const auto context = env.store().managedObjectContext();
  std::shared_ptr<model::Series> series;
  // A linear scan over every stored series; the first series whose UID matches is used.
  for (const auto& s : context->fetchSeries()) {
    if (s->seriesInstanceUID() == uid) {
      series = s;
      break;
    }
  }
  if (!series) {
    std::fprintf(stderr, "no stored series %s\n", uid.c_str());
    return 1;
  }
  const auto state = series->viewerState();
  // A series with no viewer state, or with no stored measurements, is decoded from an empty text.
  const auto kept = render::decodeMeasurements(state ? state->measurements().value_or("") : "");
  const std::string unit = unitOf(*series);
  const bool asJson = args.has("json");
  if (asJson) std::printf("[");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& m = kept[i];
    // Statistics are computed again for each measurement, whichever output form is chosen, because
    // the plain line also shows them through measurementValueText.
    const auto stats = render::measurementStatistics(*series, m);
    if (asJson) {
      // The separator puts one object per line inside a single array, as in "[{...},\n {...}]\n";
      // with no measurements the output is "[]".
      std::printf("%s%s", i ? ",\n " : "", json(*series, m, stats, unit).c_str());
    } else {
      // Both the measurement index and the slice are shown counted from 1, so stored slice 0
      // prints as 1.
      std::printf("%zu\t%s\t%s %d\t%s\n", i + 1, render::kindName(m.kind).c_str(), render::directionName(*series, m.direction).c_str(),
                  m.slice + 1, render::measurementValueText(m, stats, unit).c_str());
    }
  }
  if (asJson) std::printf("]\n");
  return 0;
}

}  // namespace

void addMeasurementCommands(CommandTable& table) {
  table["measurements"] = Command{kUsage, measurementsCommand};
}

}  // namespace cli
