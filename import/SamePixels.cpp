#include "import/SamePixels.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <vector>

namespace import {
namespace {

DcmElement* pixelsOf(DcmFileFormat& file, const std::string& path) {
  DcmElement* pixels = nullptr;
  if (file.loadFile(path.c_str()).bad() || file.loadAllDataIntoMemory().bad() ||
      file.getDataset()->findAndGetElement(DCM_PixelData, pixels).bad())
    return nullptr;
  return pixels;
}

// Whether the two files are byte for byte the same (the usual repeat: one
// file found twice, through a copy or an index).
bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary | std::ios::ate), y(b, std::ios::binary | std::ios::ate);
  if (!x || !y || x.tellg() != y.tellg()) return false;
  x.seekg(0);
  y.seekg(0);
  std::vector<char> p(std::size_t(1) << 16), q(p.size());
  while (x && y) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return true;
}

}  // namespace

bool haveSamePixels(const std::string& a, const std::string& b) {
  if (sameBytes(a, b)) return true;
  // DCMTK can throw on damaged input: such files are not the same image.
  try {
    DcmFileFormat first, second;
    DcmElement* x = pixelsOf(first, a);
    DcmElement* y = pixelsOf(second, b);
    return x && y && x->getLength() == y->getLength() && x->compare(*y) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace import
