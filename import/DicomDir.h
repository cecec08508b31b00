#pragma once
#include <string>
#include <vector>

#include "platform/Outcome.h"

namespace import {

// What a DICOMDIR (the index of a CD or a USB stick) says about its files,
// read through DCMTK's directory records.
struct DicomDirListing {
  platform::Outcome outcome;
  // Files of IMAGE records below CT and MR series, as paths on this system.
  std::vector<std::string> imageFiles;
  // Files of every other record (reports, presentation states, other
  // modalities): skipped without being opened.
  int otherFiles = 0;
  // Referenced File IDs that would leave the DICOMDIR's folder ("..").
  int refused = 0;
};

// Whether path names a DICOMDIR: a file of that name (any case), as the
// standard fixes it for media.
bool isDicomDirName(const std::string& path);

// Reads the DICOMDIR at path. Referenced File IDs are relative to the
// DICOMDIR's folder; a component that is not found as written is looked up
// in lower case, as some systems mount CDs.
DicomDirListing readDicomDir(const std::string& path);

}  // namespace import
