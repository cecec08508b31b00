#pragma once
// Which incoming objects a retrieval takes, and the file each becomes: the
// rules of the storage receiver, apart from any network.
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pacs {

// The kinds of object a retrieval takes: images the import can read.
const std::vector<const char*>& acceptedStorageClasses();
bool acceptsStorageClass(const std::string& sopClassUID);

// "<modality>.<SOP Instance UID>", the name the import and the previews
// look for by the series' modality.
std::string retrievedFileName(const std::string& sopClassUID, const std::string& sopInstanceUID);

// Why an object is refused: the status the PACS is answered with, and words
// for people.
struct Refusal {
  unsigned short status = 0;
  std::string why;
  bool operator==(const Refusal&) const = default;
};

// What a C-STORE request announces before its data.
struct StoreRequest {
  std::string sopClassUID;
  std::string sopInstanceUID;
  // It came on a presentation context accepted for its own kind.
  bool onItsOwnContext = true;
};

// What an object's data says of itself.
struct ArrivedObject {
  std::string sopClassUID;
  std::string sopInstanceUID;
  std::string studyInstanceUID;
  std::string seriesInstanceUID;
  std::string patientID;
};

// What one retrieval asked for (empty: any) and what it has taken so far.
struct Acceptance {
  std::string study, series, instance, patientID;
  // Of the first object taken: the others must share them when the request
  // did not name them.
  std::string seenStudy, seenPatientID;
  std::set<std::string> takenFiles;

  // Notes an object as written under fileName.
  void take(const ArrivedObject& object, const std::string& fileName);
};

// The request alone: a valid SOP Instance UID (it becomes a file name) and
// a kind the viewer takes, on its own context.
std::optional<Refusal> refusalOfRequest(const StoreRequest& request);
// The whole object: the request's rules, data that agrees with its request,
// the asked study, series, image and patient, the same patient and study as
// the objects before it, and no second copy.
std::optional<Refusal> refusalOf(const Acceptance& acceptance, const StoreRequest& request, const ArrivedObject& object);

}  // namespace pacs
