#pragma once
// Folders as patients and colleagues bring them: several series in
// subfolders, beside a text file, a structured report and damaged files;
// the same as a DICOMDIR medium made by DCMTK's dcmmkdir and as a zip
// archive made by Python's zipfile.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/seriesgen/SeriesGenerator.h"

namespace disktest {

namespace fs = std::filesystem;

struct SeriesOnDisk {
  std::string uid;
  std::string patientName;
  std::string modality;
  int images = 0;
};

// A structured report: DICOM, but nothing to look at.
inline void writeStructuredReport(const std::string& path, const std::string& patientName) {
  DcmFileFormat file;
  DcmDataset& ds = *file.getDataset();
  ds.putAndInsertString(DCM_SOPClassUID, UID_BasicTextSRStorage);
  ds.putAndInsertString(DCM_SOPInstanceUID, tools::makeUID().c_str());
  ds.putAndInsertString(DCM_StudyInstanceUID, tools::makeUID().c_str());
  ds.putAndInsertString(DCM_SeriesInstanceUID, tools::makeUID().c_str());
  ds.putAndInsertString(DCM_Modality, "SR");
  ds.putAndInsertString(DCM_PatientName, patientName.c_str());
  ds.putAndInsertString(DCM_PatientID, "P1");
  ds.putAndInsertString(DCM_StudyDate, "20240102");
  ds.putAndInsertString(DCM_StudyTime, "101010");
  ds.putAndInsertString(DCM_InstanceNumber, "1");
  ds.putAndInsertString(DCM_StudyID, "1");
  ds.putAndInsertString(DCM_SeriesNumber, "99");
  ds.putAndInsertString(DCM_ContentDate, "20240102");
  ds.putAndInsertString(DCM_ContentTime, "101500");
  DcmItem* code = nullptr;
  if (ds.findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, code).good() && code) {
    code->putAndInsertString(DCM_CodeValue, "18748-4");
    code->putAndInsertString(DCM_CodingSchemeDesignator, "LN");
    code->putAndInsertString(DCM_CodeMeaning, "Diagnostic Imaging Report");
  }
  ds.putAndInsertString(DCM_ValueType, "CONTAINER");
  ds.putAndInsertString(DCM_CompletionFlag, "COMPLETE");
  ds.putAndInsertString(DCM_VerificationFlag, "UNVERIFIED");
  if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) throw std::runtime_error("cannot write " + path);
}

// A copy of a DICOM file cut off inside its header, as a broken copy from a
// scratched disc leaves it.
inline void writeTruncatedCopy(const std::string& source, const std::string& path, std::size_t keep) {
  std::ifstream in(source, std::ios::binary);
  std::vector<char> bytes(keep);
  in.read(bytes.data(), static_cast<std::streamsize>(keep));
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), in.gcount());
}

// A multi-frame MR object: one file of several frames.
inline void writeMultiFrame(const std::string& dir, const std::string& seriesUID, int frames) {
  tools::SyntheticSeriesRecipe recipe;
  recipe.modality = "MR";
  recipe.sopClassUID = tools::kMRImageStorage;
  recipe.seriesInstanceUID = seriesUID;
  recipe.images = 1;
  recipe.columns = 8;
  recipe.rows = 6;
  const auto written = tools::writeSyntheticSeries(recipe, dir);
  DcmFileFormat file;
  if (file.loadFile(written.front().c_str()).bad()) throw std::runtime_error("cannot read " + written.front());
  DcmDataset& ds = *file.getDataset();
  ds.putAndInsertString(DCM_SOPClassUID, UID_EnhancedMRImageStorage);
  ds.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
  std::vector<Uint16> samples(std::size_t(8 * 6 * frames), 100);
  ds.putAndInsertUint16Array(DCM_PixelData, samples.data(), static_cast<unsigned long>(samples.size()));
  if (file.saveFile(written.front().c_str(), EXS_LittleEndianExplicit).bad()) throw std::runtime_error("cannot write");
}

// The folder of the tests: three series (two CT of one patient, one MR of
// another) in subfolders, a text file, a structured report and two damaged
// files. Names follow the media rules (eight upper-case characters, no
// extension) so that dcmmkdir takes the folder as it is.
inline std::vector<SeriesOnDisk> writePatientFolder(const std::string& root) {
  std::vector<SeriesOnDisk> series;
  auto add = [&](const std::string& sub, const std::string& name, const std::string& modality, int images,
                 const std::string& prefix) {
    tools::SyntheticSeriesRecipe recipe;
    recipe.patientName = name;
    recipe.modality = modality;
    recipe.sopClassUID = modality == "MR" ? tools::kMRImageStorage : tools::kCTImageStorage;
    recipe.seriesInstanceUID = tools::makeUID();
    recipe.seriesDescription = modality + " series " + sub;
    recipe.pixelSigned = modality == "CT";
    recipe.images = images;
    recipe.columns = 8;
    recipe.rows = 6;
    recipe.fileNamePattern = prefix + "%04d";
    tools::writeSyntheticSeries(recipe, root + "/" + sub);
    series.push_back({recipe.seriesInstanceUID, name, modality, images});
  };
  add("STUDY1/SER1", "Duval^Zoe", "CT", 4, "CT");
  add("STUDY1/SER2", "Duval^Zoe", "CT", 3, "CS");
  add("STUDY2/SER1", "Okafor^Ade", "MR", 5, "MR");
  std::ofstream(root + "/NOTES") << "Discharge letter: see attached images.\n";
  writeStructuredReport(root + "/STUDY1/REPORT", "Duval^Zoe");
  writeTruncatedCopy(root + "/STUDY1/SER1/CT0000", root + "/STUDY1/BROKEN", 300);
  writeTruncatedCopy(root + "/STUDY1/SER1/CT0000", root + "/STUDY1/CUTPIX", fs::file_size(root + "/STUDY1/SER1/CT0000") - 10);
  return series;
}

inline int runCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A DICOMDIR over a copy of the folder, made by dcmmkdir (which leaves out
// what it cannot index, as the text file and the damaged files).
inline std::string makeDicomDirMedium(const std::string& folder, const std::string& medium) {
  fs::copy(folder, medium, fs::copy_options::recursive);
  runCommand("cd '" + medium + "' && dcmmkdir --quiet +r +id . >/dev/null 2>&1");
  if (!fs::exists(medium + "/DICOMDIR")) throw std::runtime_error("dcmmkdir made no DICOMDIR in " + medium);
  return medium + "/DICOMDIR";
}

// A zip archive of the folder, made by Python's zipfile. extra maps entry
// names to contents for entries that could not come from a folder ("../x").
inline void makeZip(const std::string& folder, const std::string& zip,
                    const std::map<std::string, std::string>& extra = {}, bool withSymlink = false) {
  std::string script =
      "import os, sys, zipfile, stat\n"
      "root, out = sys.argv[1], sys.argv[2]\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for d, _, files in os.walk(root):\n"
      "        for f in files:\n"
      "            p = os.path.join(d, f)\n"
      "            z.write(p, os.path.relpath(p, root))\n";
  for (const auto& [name, content] : extra) script += "    z.writestr('" + name + "', '" + content + "')\n";
  if (withSymlink) {
    script +=
        "    link = zipfile.ZipInfo('link-to-etc')\n"
        "    link.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
        "    z.writestr(link, '/etc')\n";
  }
  const std::string scriptPath = zip + ".py";
  std::ofstream(scriptPath) << script;
  if (runCommand("/usr/bin/python3 '" + scriptPath + "' '" + folder + "' '" + zip + "'") != 0)
    throw std::runtime_error("could not make " + zip);
  fs::remove(scriptPath);
}

// A tar archive of the folder ("w" plain, "w:gz" or "w:xz" compressed),
// made by Python's tarfile.
inline void makeTar(const std::string& folder, const std::string& tar, const std::string& mode) {
  const std::string command = "/usr/bin/python3 -c \"import sys, tarfile; t = tarfile.open(sys.argv[2], '" + mode +
                              "'); t.add(sys.argv[1], arcname='media'); t.close()\" '" + folder + "' '" + tar + "'";
  if (runCommand(command) != 0) throw std::runtime_error("could not make " + tar);
}

}  // namespace disktest
