#include "import/PrivateTags.h"

#include "import/DicomValues.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <cstring>

namespace import {
namespace {

// Binary values are little-endian, as the implicit syntax that leaves them
// unknown is.
std::string numbersOf(const Uint8* bytes, std::size_t length, PrivateForm form) {
  const std::size_t size = form == PrivateForm::UInt16 ? 2 : form == PrivateForm::Float32 ? 4 : 8;
  std::string text;
  for (std::size_t at = 0; at + size <= length; at += size) {
    double v = 0;
    if (form == PrivateForm::UInt16) {
      v = double(unsigned(bytes[at]) | unsigned(bytes[at + 1]) << 8);
    } else if (form == PrivateForm::Float32) {
      float f = 0;
      std::memcpy(&f, bytes + at, 4);
      v = f;
    } else {
      std::memcpy(&v, bytes + at, 8);
    }
    text += (text.empty() ? "" : "\\") + std::to_string(v);
  }
  return text;
}

// The lowest block whose creator element in group names creator, found in
// one pass over the item's elements (a search per possible block would walk
// the element list hundreds of times for every file).
std::optional<Uint16> blockOf(DcmItem& item, std::uint16_t group, const char* creator) {
  std::optional<Uint16> found;
  for (DcmObject* object = item.nextInContainer(nullptr); object; object = item.nextInContainer(object)) {
    const Uint16 block = object->getETag();
    if (object->getGTag() != group || block < 0x10 || block > 0xFF || (found && *found < block)) continue;
    OFString owner;
    if (static_cast<DcmElement*>(object)->getOFStringArray(owner).bad()) continue;
    std::string name = owner.c_str();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name == creator) found = block;
  }
  return found;
}

}  // namespace

std::optional<std::string> privateValue(DcmItem& item, std::uint16_t group, const char* creator, std::uint16_t element,
                                        PrivateForm form) {
  if (const std::optional<Uint16> block = blockOf(item, group, creator)) {
    const DcmTagKey tag(group, Uint16((*block << 8) | element));
    DcmElement* value = nullptr;
    if (item.findAndGetElement(tag, value).bad() || !value) return std::nullopt;
    // An implicit file leaves a private value's type unknown: its bytes.
    const DcmEVR vr = value->ident();
    if (vr != EVR_UN && vr != EVR_OB && vr != EVR_UNKNOWN && vr != EVR_UNKNOWN2B) return textOf(item, tag);
    Uint8* bytes = nullptr;
    if (value->getUint8Array(bytes).bad() || !bytes) return std::nullopt;
    if (form == PrivateForm::Text) return std::string(reinterpret_cast<const char*>(bytes), value->getLength());
    return numbersOf(bytes, value->getLength(), form);
  }
  return std::nullopt;
}

}  // namespace import
