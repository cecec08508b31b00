// tavrin-seriesgen: writes a synthetic DICOM series into a folder.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include "tools/seriesgen/SeriesGenerator.h"

namespace {

// Prints the usage text to stderr; each rejected command line prints it and makes main return 2.
// The "%%" in the format string prints a single "%".
void usage() {
  std::fprintf(stderr,
               "usage: tavrin-seriesgen DIR [--images N] [--columns N] [--rows N]\n"
               "         [--spacing-x MM] [--spacing-y MM] [--spacing-z MM] [--transfer-syntax UID]\n"
               "         [--sop-class UID] [--modality CT] [--description TEXT] [--patient-name NAME]\n"
               "         [--patient-id ID] [--birth-date YYYYMMDD] [--study-uid UID] [--series-uid UID]\n"
               "         [--bits-allocated 8|16] [--bits-stored N] [--signed] [--no-shuffle]\n"
               "         [--pattern IM%%04d.dcm] [--orientation axial|sagittal|coronal|oblique|feet-first|\n"
               "          prone|decubitus|sagittal-feet-first|double-oblique] [--tilt DEGREES]\n"
               "         [--positions Z1,Z2,...] [--phantom]\n"
               "         [--multi-frame] [--window-center C --window-width W] [--intercept B]\n"
               "         [--volumes N --volume-key diffusion|siemens-diffusion|temporal|echo|acquisition|dimension]\n"
               "         [--mosaic] [--no-position]\n"
               "prints the written files in slice order\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::map<std::string, std::string> opt;
  // Flags that take no value are stored as "1". Any other "--" argument takes the next argument as
  // its value, even when that next one also begins with "--". The first plain argument is the
  // folder. A second plain argument, or an option at the very end with no value after it, prints
  // usage and returns 2. A repeated option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--signed" || a == "--no-shuffle" || a == "--multi-frame" || a == "--phantom" || a == "--help" ||
        a == "--mosaic" || a == "--no-position") {
      opt[a] = "1";
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      opt[a] = argv[++i];
    } else if (dir.empty() && a.rfind("--", 0) != 0) {
      dir = a;
    } else {
      usage();
      return 2;
    }
  }
  // --help is only looked at after the whole command line has been parsed, so a command line that
  // is both malformed and asks for help also returns 2.
  if (dir.empty() || opt.count("--help")) {
    usage();
    return 2;
  }
  // Limits DCMTK's log output to warnings and worse.
  OFLog::configure(OFLogger::WARN_LOG_LEVEL);
  tools::SyntheticSeriesRecipe recipe;
  // Converts with atof and then casts to the field's own type, so "--images 3.7" becomes 3 in an
  // int field and text that is not a number becomes 0. The lambda is generic through `auto&`, so
  // one helper serves both the int and the double fields.
  auto num = [&](const char* key, auto& target) {
    if (auto it = opt.find(key); it != opt.end()) target = static_cast<std::remove_reference_t<decltype(target)>>(std::atof(it->second.c_str()));
  };
  auto str = [&](const char* key, std::string& target) {
    if (auto it = opt.find(key); it != opt.end()) target = it->second;
  };
  num("--images", recipe.images);
  num("--columns", recipe.columns);
  num("--rows", recipe.rows);
  num("--spacing-x", recipe.spacingX);
  num("--spacing-y", recipe.spacingY);
  num("--spacing-z", recipe.spacingZ);
  num("--bits-allocated", recipe.bitsAllocated);
  num("--bits-stored", recipe.bitsStored);
  str("--transfer-syntax", recipe.transferSyntax);
  str("--sop-class", recipe.sopClassUID);
  str("--modality", recipe.modality);
  str("--description", recipe.seriesDescription);
  str("--patient-name", recipe.patientName);
  str("--patient-id", recipe.patientID);
  str("--birth-date", recipe.birthDate);
  str("--study-uid", recipe.studyInstanceUID);
  str("--series-uid", recipe.seriesInstanceUID);
  str("--pattern", recipe.fileNamePattern);
  num("--intercept", recipe.rescaleIntercept);
  // The window is set only when both halves are given; a centre or width given alone is ignored.
  if (opt.count("--window-center") && opt.count("--window-width")) {
    recipe.windowCenter = std::atof(opt["--window-center"].c_str());
    recipe.windowWidth = std::atof(opt["--window-width"].c_str());
  }
  if (auto it = opt.find("--orientation"); it != opt.end()) {
    const std::map<std::string, tools::Orientation> named{
        {"axial", tools::orientation::kAxial},
        {"sagittal", tools::orientation::kSagittal},
        {"coronal", tools::orientation::kCoronal},
        {"oblique", tools::orientation::oblique()},
        {"feet-first", tools::orientation::kAxialFeetFirst},
        {"prone", tools::orientation::kAxialProne},
        {"decubitus", tools::orientation::kAxialDecubitus},
        {"sagittal-feet-first", tools::orientation::kSagittalFeetFirst},
        {"double-oblique", tools::orientation::doubleOblique()}};
    const auto o = named.find(it->second);
    // An unknown orientation name is rejected like a malformed command line.
    if (o == named.end()) {
      usage();
      return 2;
    }
    recipe.orientation = o->second;
  }
  // A CT with the gantry tilted: the images lean, the table moves along z.
  if (auto it = opt.find("--tilt"); it != opt.end()) {
    // This runs after --orientation, so --tilt replaces any named orientation.
    recipe.orientation = tools::orientation::gantryTilt(std::atof(it->second.c_str()));
    recipe.stackDirection = std::array<double, 3>{0, 0, 1};
  }
  // Positions along the stack, comma-separated (uneven spacing).
  if (auto it = opt.find("--positions"); it != opt.end()) {
    recipe.zPositions.clear();
    // The loop runs while start <= size, so an empty field at the end still produces an entry. For
    // "0,2.5,7": comma 1 gives 0, then start 2 and comma 5 give 2.5, then start 6 and npos clamped
    // to 7 give 7, then start 8 ends the loop. An empty string gives one position, 0.
    for (std::size_t start = 0; start <= it->second.size();) {
      const std::size_t comma = std::min(it->second.find(',', start), it->second.size());
      recipe.zPositions.push_back(std::atof(it->second.substr(start, comma - start).c_str()));
      start = comma + 1;
    }
    // The number of positions replaces --images, whatever order the two options were given in.
    recipe.images = int(recipe.zPositions.size());
  }
  if (opt.count("--phantom")) recipe.phantom = tools::markerPhantom;
  recipe.multiFrame = opt.count("--multi-frame") > 0;
  recipe.withPosition = opt.count("--no-position") == 0;
  // A 4-D series: --images positions, each repeated in --volumes volumes.
  if (auto it = opt.find("--volumes"); it != opt.end()) {
    const std::map<std::string, tools::VolumeKey> keys{{"diffusion", tools::VolumeKey::Diffusion},
                                                       {"siemens-diffusion", tools::VolumeKey::SiemensDiffusion},
                                                       {"temporal", tools::VolumeKey::TemporalPosition},
                                                       {"echo", tools::VolumeKey::Echo},
                                                       {"acquisition", tools::VolumeKey::Acquisition},
                                                       {"dimension", tools::VolumeKey::DimensionIndex}};
    // Without --volume-key, the acquisition key is used.
    const auto key = keys.find(opt.count("--volume-key") ? opt["--volume-key"] : "acquisition");
    // atoi returns 0 for text that is not a number, and the volumes < 1 check then rejects it.
    const int volumes = std::atoi(it->second.c_str());
    if (key == keys.end() || volumes < 1) {
      usage();
      return 2;
    }
    // Read before makeFourDimensional is called, so the mosaic count is the number of positions in
    // each volume, taken from --images or --positions.
    const int positions = recipe.images;
    tools::makeFourDimensional(recipe, volumes, key->second);
    // Mosaics: one file per volume.
    if (opt.count("--mosaic")) recipe.mosaicImages = positions;
  }
  recipe.pixelSigned = opt.count("--signed") > 0;
  recipe.shuffleFileOrder = opt.count("--no-shuffle") == 0;
  try {
    // Prints each returned path on its own line. Any std::exception from writing prints its
    // message to stderr and returns 1.
    for (const auto& path : tools::writeSyntheticSeries(recipe, dir)) std::printf("%s\n", path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrin-seriesgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
