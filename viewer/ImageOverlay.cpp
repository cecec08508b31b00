/*
 * Turns an OverlayInput into the overlay's corner texts and scale bar as plain strings. Each
 * corner has its own builder that skips empty fields, and cornerTexts gathers the four in Corner
 * order. formatNumber and formatDate give all numbers and dates one form. SeriesInformation::of
 * copies the series' optional texts once, leaving them empty where absent. scaleBar picks a round
 * length from the view's drawable-pixel scale.
 */
#include "viewer/ImageOverlay.h"

#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <cmath>

#include "model/PersonName.h"
#include "model/Series.h"
#include "platform/Log.h"

namespace viewer {

namespace {

// Empty texts add no line, so a corner shrinks rather than showing blank rows.
void addIfAny(std::vector<std::string>& lines, std::string text) {
  if (!text.empty()) lines.push_back(std::move(text));
}

std::string withUnit(const std::string& number, const std::string& unit) {
  return unit.empty() ? number : number + " " + unit;
}

std::vector<std::string> patientLines(const SeriesInformation& s) {
  std::vector<std::string> lines;
  addIfAny(lines, model::displayPersonName(s.patientName));
  if (!s.patientID.empty()) lines.push_back("ID " + s.patientID);
  if (s.patientBirthDate) lines.push_back("Born " + formatDate(*s.patientBirthDate));
  return lines;
}

std::vector<std::string> studyLines(const SeriesInformation& s) {
  std::vector<std::string> lines;
  if (s.studyDate) lines.push_back(formatDate(*s.studyDate));
  addIfAny(lines, s.seriesDescription);
  addIfAny(lines, s.modality);
  return lines;
}

std::vector<std::string> sliceLines(const OverlayInput& in) {
  std::vector<std::string> lines;
  addIfAny(lines, in.stackCaption);
  // sliceIndex is 0-based, so index 0 of 21 reads "Slice 1 / 21"; a count of 0 gives no line.
  if (in.sliceCount > 0) lines.push_back(platform::format("Slice %d / %d", in.sliceIndex + 1, in.sliceCount));
  if (in.sliceMissing) lines.push_back("Slice missing");
  if (in.slicePosition) {
    // The value is rounded to tenths first: 12.345 becomes 123.45, then 123, then 12.3, written
    // "12.3"; 4.98 becomes 5.0, written "5".
    std::string text = "Pos " + formatNumber(std::round(*in.slicePosition * 10) / 10) + " mm";
    if (in.slicePositionFromEdge && !in.firstSliceEdge.empty()) text += " from " + in.firstSliceEdge;
    lines.push_back(std::move(text));
  }
  if (in.pointer) {
    const PointerValue& p = *in.pointer;
    lines.push_back(platform::format("(%d, %d) ", p.column, p.row) +
                    withUnit(formatNumber(p.value), in.unit));
  }
  return lines;
}

std::vector<std::string> viewLines(const OverlayInput& in) {
  const std::string& unit = in.unit;
  std::vector<std::string> lines;
  lines.push_back("C " + formatNumber(in.windowCenter) + " W " + withUnit(formatNumber(in.windowWidth), unit));
  // Zoom: screen pixels per image pixel.
  const double zoom = static_cast<double>(in.viewScale) * static_cast<double>(in.pixelWidthMM);
  // A zero or non-finite product, as with the default viewScale of 0, gives no line; 4 pixels/mm
  // times 0.5 mm spacing is 2, written "Zoom 200%".
  if (zoom > 0 && std::isfinite(zoom)) lines.push_back(platform::format("Zoom %.0f%%", zoom * 100));
  return lines;
}

}  // namespace

SeriesInformation SeriesInformation::of(const model::Series& s) {
  SeriesInformation info;
  info.patientName = s.patientName().value_or("");
  info.patientID = s.patientID().value_or("");
  info.patientBirthDate = s.patientBirthDate();
  info.studyDate = s.studyDate();
  info.seriesDescription = s.seriesDescription().value_or("");
  info.modality = s.seriesModality().value_or("");
  return info;
}

std::string formatNumber(double value) {
  if (!std::isfinite(value)) return "-";
  const double rounded = std::round(value);
  // A value within 0.05 of a whole number prints without decimals, so 2.97 gives "3" and 2.9 gives
  // "2.9"; the zero test turns a rounded -0 into 0, so "-0" never appears.
  if (std::abs(value - rounded) < 0.05) return platform::format("%.0f", rounded == 0 ? 0.0 : rounded);
  return platform::format("%.1f", value);
}

std::array<std::vector<std::string>, 4> cornerTexts(const OverlayInput& in) {
  return {patientLines(in.series), studyLines(in.series), sliceLines(in), viewLines(in)};
}

ScaleBar scaleBar(float viewScale, float viewWidth) {
  ScaleBar bar;
  // The negated comparisons also reject NaN; the bar then keeps millimetres 0 and no label.
  if (!(viewScale > 0) || !(viewWidth > 0) || !std::isfinite(viewScale)) return bar;
  // Worked example: a view 1000 px wide at 4 px/mm allows 1000/5/4 = 50 mm. The loops rise through
  // 1, 2 and 5 times 0.001 up to 100000 and keep the last length that fits, giving 50 mm and 200
  // px.
  const double maxMM = static_cast<double>(viewWidth) / 5 / static_cast<double>(viewScale);
  double best = 0;
  for (double decade = 1e-3; decade <= 1e5; decade *= 10) {
    for (double step : {1.0, 2.0, 5.0}) {
      const double mm = step * decade;
      // The tiny tolerance still picks a round length when the limit equals it but carries
      // rounding error.
      if (mm <= maxMM * (1 + 1e-9)) best = mm;
    }
  }
  // Nothing fits when the limit is below 0.001 mm.
  if (best <= 0) return bar;
  bar.millimetres = best;
  bar.pixels = static_cast<float>(best * static_cast<double>(viewScale));
  bar.label = platform::format("%g mm", best);
  return bar;
}

std::string formatDate(const model::Date& date) {
  // The date goes through milliseconds since the epoch and is shown as a calendar date in local
  // time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).date(), "dd-MMM-yyyy").toStdString();
}

}  // namespace viewer
