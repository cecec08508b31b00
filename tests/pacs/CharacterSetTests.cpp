// Names in every language: decoding by Specific Character Set, matching as
// a reader expects, and searches for accented names against real archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "model/Series.h"
#include "pacs/CharacterSets.h"
#include "pacs/PacsCommands.h"
#include "tests/pacs/PacsTestSupport.h"

namespace {

using pacs::PacsCommands;

const char* const kMuellerUtf8 = "M\xc3\x9cLLER^ANNA";        // MÜLLER^ANNA
// The same name in Latin-1, with one byte for the accented letter where UTF-8 has two.
const char* const kMuellerLatin1 = "M\xdcLLER^ANNA";
const char* const kGarciaUtf8 = "GARC\xc3\x8d" "A^JOS\xc3\x89";  // GARCÍA^JOSÉ

// Each case sets the Specific Character Set only when one is given, converts the dataset in place
// with convertToUtf8 and compares the patient name read back.
TEST(CharacterSets, ValuesBecomeUtf8WhateverTheirSet) {
  struct Case {
    const char* characterSet;
    std::string stored;
    std::string expected;
  };
  const Case cases[] = {
      {"ISO_IR 100", kMuellerLatin1, kMuellerUtf8},
      {"ISO_IR 192", kGarciaUtf8, kGarciaUtf8},
      {"ISO_IR 101", "W\xb3" "ODARCZYK", "W\xc5\x82ODARCZYK"},  // Latin-2: Ł
      {"ISO_IR 144", "\xb8\xd2\xd0\xdd\xde\xd2", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2"},  // Иванов
      {"", kMuellerLatin1, kMuellerUtf8},  // no set said: read as Latin-1
      {"", "SMITH^JOHN", "SMITH^JOHN"},
  };
  for (const auto& c : cases) {
    DcmDataset dataset;
    // An empty set means the attribute is left out entirely, not stored empty.
    if (*c.characterSet) dataset.putAndInsertString(DCM_SpecificCharacterSet, c.characterSet);
    dataset.putAndInsertString(DCM_PatientName, c.stored.c_str());
    pacs::convertToUtf8(dataset);
    OFString value;
    dataset.findAndGetOFString(DCM_PatientName, value);
    EXPECT_EQ(PacsCommands::getAsNSString(value), c.expected) << c.characterSet << " " << c.stored;
  }
}

// Matching folds case and accents, takes a space for the caret and supports * and ?. Miller
// differs from Müller by a letter, not an accent, so it doesn't match.
TEST(CharacterSets, NamesMatchIgnoringCaseAccentsAndSeparators) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"M\xc3\xbcller", kMuellerUtf8, true},   // Müller
      {"muller", kMuellerUtf8, true},
      {"M\xc3\xbc*", kMuellerUtf8, true},
      {"M\xc3\xbcller anna", kMuellerUtf8, true},
      {"Miller", kMuellerUtf8, false},
      {"garc\xc3\xad" "a", kGarciaUtf8, true},
      {"Garc?a^Jos?", kGarciaUtf8, true},
      {"Garcia^Juan", kGarciaUtf8, false},
      {"Zo\xc3\xab", "ZOE^ANNA", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pacs::nameMatches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  // Each non-ASCII character, two bytes in UTF-8 here, becomes a single *.
  EXPECT_EQ(pacs::wildcardForNonAscii("M\xc3\xbcller*"), "M*ller*");
  // The typed text is kept as is with * appended, for a prefix search.
  EXPECT_EQ(PacsCommands::nameKeyFor("M\xc3\xbc"), "M\xc3\xbc*");
}

// Patients stored in Latin-1 and in UTF-8 in a real archive.
class CharacterSetServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Orthanc is set to accept callers it doesn't know; dcmqrscp uses its default options.
    if (std::string(GetParam()) == "Orthanc") {
      testsupport::PacsServerOptions options;
      options.allowUnknownCallers = true;
      server_ = std::make_unique<testsupport::OrthancServer>(options);
    } else {
      server_ = std::make_unique<testsupport::DcmqrscpServer>();
    }
    // One patient in Latin-1, one in UTF-8 and one with no set given.
    store("ISO_IR 100", kMuellerLatin1, "P-MUELLER");
    store("ISO_IR 192", kGarciaUtf8, "P-GARCIA");
    store("", "MILLER^MAX", "P-MILLER");
    pacstest::configureFor(*server_, 0, 1, 10);
  }

  // Writes a 3-image synthetic series, then rewrites the name and the character set in each file
  // before loading. The archive thus holds the bytes in exactly the chosen encoding.
  void store(const char* characterSet, const char* name, const char* id) {
    tools::SyntheticSeriesRecipe recipe;
    recipe.patientName = "Placeholder";
    recipe.patientID = id;
    recipe.images = 3;
    const auto files = pacstest::writeSeries(recipe, data_.path());
    for (const auto& file : files) {
      DcmFileFormat ff;
      ASSERT_TRUE(ff.loadFile(file.c_str()).good());
      DcmDataset* ds = ff.getDataset();
      if (*characterSet) ds->putAndInsertString(DCM_SpecificCharacterSet, characterSet);
      ds->putAndInsertString(DCM_PatientName, name);
      ASSERT_TRUE(ff.saveFile(file.c_str()).good());
    }
    server_->load(files);
  }

  std::vector<std::string> namesFound(const std::string& typed) {
    PacsCommands commands;
    // Searches the way the viewer does, with nameKeyFor building the key. The names are sorted, so
    // the comparison ignores the archive's order.
    const auto found = commands.findPatientsWithName(PacsCommands::nameKeyFor(typed), "");
    EXPECT_TRUE(found.outcome) << found.outcome.message;
    std::vector<std::string> names;
    // A missing name becomes an empty string, which the expected lists never contain.
    for (const auto& series : found.series) names.push_back(series->patientName().value_or(""));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<testsupport::PacsServer> server_;
  testsupport::ScratchDir data_{"tavrin-charset-data"};
};

TEST_P(CharacterSetServerTest, AccentedNamesAreFoundAndListedAsWritten) {
  EXPECT_EQ(namesFound("M\xc3\xbcller"), (std::vector<std::string>{kMuellerUtf8}));   // Müller
  EXPECT_EQ(namesFound("Garc\xc3\xad" "a"), (std::vector<std::string>{kGarciaUtf8}));  // García
  // An ASCII search lists every name decoded, none empty.
  EXPECT_EQ(namesFound("M"), (std::vector<std::string>{"MILLER^MAX", kMuellerUtf8}));
  EXPECT_EQ(namesFound("G"), (std::vector<std::string>{kGarciaUtf8}));
}

// Every test of the suite runs once against each archive, with the parameter choosing the server
// in SetUp.
INSTANTIATE_TEST_SUITE_P(Servers, CharacterSetServerTest, ::testing::Values("Orthanc", "dcmqrscp"));

}  // namespace
