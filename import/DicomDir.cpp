/*
 * Lists what a DICOMDIR references by walking its directory records from the root down. Each
 * record with a Referenced File ID is resolved below the DICOMDIR's folder. The file then counts
 * as an image of a CT or MR series, as some other file, or as refused. Whether a record lies
 * within a CT or MR series passes down the tree, so each record's class depends on the series
 * record above it.
 */
#include "import/DicomDir.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <dcmtk/dcmdata/dcdirrec.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "import/DicomValues.h"
#include "model/StorageLayout.h"

namespace import {
namespace {

namespace fs = std::filesystem;

// Each character goes through unsigned char so that bytes above 127 are valid input to
// std::tolower.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The path of a Referenced File ID ("DIR\SUB\FILE") below root; "" for an ID
// that climbs out of it.
std::string resolveFileID(const fs::path& root, const std::string& fileID) {
  // Components come from splitting at backslashes, and trailing pad spaces are trimmed. For
  // example, "DIR\SUB\FILE " becomes root/DIR/SUB/FILE. An empty component, ".", "..", or one with
  // a slash rejects the whole ID with "".
  fs::path path = root;
  for (std::string component : splitValues(fileID)) {
    while (!component.empty() && component.back() == ' ') component.pop_back();
    if (component.empty() || component == "." || component == ".." || component.find('/') != std::string::npos)
      return {};
    std::error_code ec;
    const fs::path exact = path / component;
    const fs::path lower = path / lowerCase(component);
    // The exact spelling wins unless only the lower-case one exists. A file found under neither
    // spelling still gets the exact path.
    path = (!fs::exists(exact, ec) && fs::exists(lower, ec)) ? lower : exact;
  }
  return path.string();
}

// A missing or unreadable element leaves value empty, so the result is "".
std::string text(DcmItem& item, const DcmTagKey& tag) {
  OFString value;
  item.findAndGetOFStringArray(tag, value);
  return value.c_str();
}

struct Walk {
  fs::path root;
  DicomDirListing& listing;

  // imageSeries is taken by value. A series record sets it for its own subtree only, and its
  // siblings keep the value their parent passed.
  void record(DcmDirectoryRecord& rec, bool imageSeries) {
    const E_DirRecType type = rec.getRecordType();
    if (type == ERT_Series) {
      const std::string modality = text(rec, DCM_Modality);
      imageSeries = modality == "CT" || modality == "MR";
    }
    // Each record with a file ID adds to exactly one of the refused count, the image list, or the
    // other-files count.
    if (const std::string id = text(rec, DCM_ReferencedFileID); !id.empty()) {
      const std::string path = resolveFileID(root, id);
      if (path.empty()) {
        listing.refused += 1;
      } else if (type == ERT_Image && imageSeries) {
        listing.imageFiles.push_back(path);
      } else {
        listing.otherFiles += 1;
      }
    }
    // nextSub(nullptr) yields the first child, and each later call yields the one after the child
    // passed in.
    DcmDirectoryRecord* sub = nullptr;
    while ((sub = rec.nextSub(sub)) != nullptr) record(*sub, imageSeries);
  }
};

}  // namespace

// Only the last path component counts, in any case: ".../cd/DICOMDIR" matches and "DICOMDIR.bak"
// does not.
bool isDicomDirName(const std::string& path) { return lowerCase(fs::path(path).filename().string()) == "dicomdir"; }

DicomDirListing readDicomDir(const std::string& path) {
  DicomDirListing listing;
  std::error_code ec;
  // Constructed over a missing file the toolkit would start a new DICOMDIR.
  if (!fs::is_regular_file(path, ec)) {
    listing.outcome =
        platform::Outcome::failure(platform::OutcomeKind::Disk, "\"" + path + "\" cannot be read");
    return listing;
  }
  // Only read: the toolkit writes a DICOMDIR back only when it was changed.
  DcmDicomDir dir(OFFilename(path.c_str()));
  if (dir.error().bad()) {
    listing.outcome = platform::Outcome::failure(platform::OutcomeKind::BadData,
                                                 "\"" + path + "\" is not a readable DICOMDIR: " + dir.error().text());
    return listing;
  }
  // Relative IDs resolve against the folder that holds the DICOMDIR. The walk starts outside any
  // CT or MR series.
  Walk walk{fs::path(path).parent_path(), listing};
  walk.record(dir.getRootRecord(), false);
  return listing;
}

}  // namespace import
