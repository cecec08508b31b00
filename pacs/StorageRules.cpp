/*
 * Decides whether an object arriving during a retrieval is stored, and names the file it becomes.
 * refusalOf first runs the request checks of refusalOfRequest. It then compares the object's own
 * data with its request, with what the Acceptance asked for, and with the first object taken.
 * After writing each accepted file the caller calls Acceptance::take, so that later objects are
 * held to the same patient and study and a repeated file name is caught.
 */
#include "pacs/StorageRules.h"

#include <algorithm>
#include <cctype>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dimse.h>

#include "model/StorageLayout.h"

namespace pacs {

const std::vector<const char*>& acceptedStorageClasses() {
  // A function-local static: built once on the first call and shared by every later call.
  static const std::vector<const char*> classes = {
      UID_CTImageStorage,
      UID_EnhancedCTImageStorage,
      UID_LegacyConvertedEnhancedCTImageStorage,
      UID_MRImageStorage,
      UID_EnhancedMRImageStorage,
      UID_LegacyConvertedEnhancedMRImageStorage,
      UID_SecondaryCaptureImageStorage,
      UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage,
      UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage,
      UID_ComputedRadiographyImageStorage,
      UID_DigitalXRayImageStorageForPresentation,
      UID_PositronEmissionTomographyImageStorage,
      UID_NuclearMedicineImageStorage,
      UID_UltrasoundImageStorage,
      UID_XRayAngiographicImageStorage,
  };
  return classes;
}

bool acceptsStorageClass(const std::string& sopClassUID) {
  const auto& classes = acceptedStorageClasses();
  // An exact, case-sensitive comparison of the whole UID string against each listed class.
  return std::any_of(classes.begin(), classes.end(), [&](const char* c) { return sopClassUID == c; });
}

// The toolkit names the enhanced and legacy-converted classes "CTe", "MRl"
// and the like: the suffix is dropped so that a multi-frame object is found
// like any other image.
std::string retrievedFileName(const std::string& sopClassUID, const std::string& sopInstanceUID) {
  // "UNKNOWN" is what a class the toolkit cannot map to a modality is named by.
  std::string modality = dcmSOPClassUIDToModality(sopClassUID.c_str(), "UNKNOWN");
  while (modality.size() > 2 && std::islower(static_cast<unsigned char>(modality.back()))) modality.pop_back();
  return modality + "." + sopInstanceUID;
}

void Acceptance::take(const ArrivedObject& object, const std::string& fileName) {
  // Only the first object taken fills these; later calls leave them alone, so refusalOf compares
  // every later object with the first.
  if (seenStudy.empty()) seenStudy = object.studyInstanceUID;
  if (seenPatientID.empty()) seenPatientID = object.patientID;
  takenFiles.insert(fileName);
}

std::optional<Refusal> refusalOfRequest(const StoreRequest& request) {
  // Checked before the class, so an invalid UID is reported as such even when its class would also
  // be refused.
  if (!model::layout::isValidUID(request.sopInstanceUID))
    return Refusal{STATUS_STORE_Error_CannotUnderstand, "an object with an invalid SOP Instance UID"};
  if (!acceptsStorageClass(request.sopClassUID) || !request.onItsOwnContext)
    return Refusal{STATUS_STORE_Refused_SOPClassNotSupported, "an object of a kind the viewer does not take"};
  return std::nullopt;
}

std::optional<Refusal> refusalOf(const Acceptance& acceptance, const StoreRequest& request,
                                 const ArrivedObject& object) {
  if (auto refused = refusalOfRequest(request)) return refused;
  if (object.sopClassUID != request.sopClassUID || object.sopInstanceUID != request.sopInstanceUID)
    return Refusal{STATUS_STORE_Error_DataSetDoesNotMatchSOPClass, "an object whose data did not match its request"};
  // An empty wanted value matches anything: the retrieval did not name it, or no object has been
  // taken yet.
  const auto differs = [](const std::string& wanted, const std::string& got) { return !wanted.empty() && wanted != got; };
  if (differs(acceptance.study, object.studyInstanceUID) || differs(acceptance.series, object.seriesInstanceUID) ||
      differs(acceptance.instance, object.sopInstanceUID) || differs(acceptance.patientID, object.patientID) ||
      differs(acceptance.seenStudy, object.studyInstanceUID) || differs(acceptance.seenPatientID, object.patientID))
    return Refusal{STATUS_STORE_Error_CannotUnderstand, "an object of another patient, study, series or image"};
  // The same name the file is stored under, so a second object with the same modality and SOP
  // Instance UID is refused.
  if (acceptance.takenFiles.count(retrievedFileName(object.sopClassUID, object.sopInstanceUID)))
    return Refusal{STATUS_STORE_Error_CannotUnderstand, "a second copy of an image"};
  return std::nullopt;
}

}  // namespace pacs
