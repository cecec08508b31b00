/*
 * Gives each test a store with its context and stages synthetic series into it: generate writes a
 * recipe's files into a new source folder, and stageGenerated reads that folder back as a local
 * series, copies its files into the series folder, then inserts and saves the record. stage runs
 * the two steps in order. The static helpers count what an import left in a series folder.
 */
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <variant>

#include "library/StoreStack.h"
#include "import/LocalSeries.h"
#include "import/SeriesImporter.h"
#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"

namespace importtest {

// A store, and series staged the way a retrieval leaves them: records as a
// search makes them, files "<modality>.<SOP UID>" in the series folder,
// progress = image count.
class ImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs with a null context.
    context_ = store_.managedObjectContext();
    ASSERT_TRUE(context_);
  }

  // Writes the series into a source folder of its own, which damage() may
  // change before staging.
  std::vector<std::string> generate(const tools::SyntheticSeriesRecipe& recipe) {
    // counter_ gives each call its own folder, for example ".../0" and then ".../1", so two series
    // staged in one test never share files.
    source_ = scratch_.path() + "/" + std::to_string(counter_++);
    return tools::writeSyntheticSeries(recipe, source_);
  }

  std::shared_ptr<model::Series> stageGenerated() {
    auto local = import::readLocalSeries(source_);
    // The streamed error text is evaluated only when the check fails, so std::get reads the string
    // alternative.
    EXPECT_TRUE(std::holds_alternative<import::LocalSeries>(local)) << std::get<std::string>(local);
    if (!std::holds_alternative<import::LocalSeries>(local)) return nullptr;
    auto& series = std::get<import::LocalSeries>(local);
    // An empty string means every file was copied.
    EXPECT_EQ(import::copyIntoSeriesFolder(series), "");
    context_->insertObject(series.series);
    EXPECT_TRUE(context_->save());
    return series.series;
  }

  std::shared_ptr<model::Series> stage(const tools::SyntheticSeriesRecipe& recipe) {
    generate(recipe);
    return stageGenerated();
  }

  static std::string folderOf(const model::Series& s) {
    return model::layout::seriesFolderPath(*s.seriesInstanceUID());
  }

  static std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    // The error_code form yields an empty set for a missing folder instead of throwing.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  }

  static int sliceFiles(const std::string& folder) {
    int n = 0;
    for (const auto& name : entries(folder))
      if (name.rfind("a_", 0) == 0 || name.rfind("c_", 0) == 0 || name.rfind("s_", 0) == 0) ++n;
    return n;
  }

  static int dicomFiles(const model::Series& s) {
    int n = 0;
    for (const auto& name : entries(folderOf(s)))
      if (name.rfind(*s.seriesModality() + ".", 0) == 0) ++n;
    return n;
  }

  library::StoreStack store_;
  std::shared_ptr<model::ManagedObjectContext> context_;
  testsupport::ScratchDir scratch_{"import-source"};
  std::string source_;
  int counter_ = 0;
};

}  // namespace importtest
