// What tavrin-viewer's command line names, on screen: a folder is imported
// and its series shown with the image's own window, a stored series opens by
// its UID, a CT without rescale tags reads in Hounsfield units, and the
// library list's highlight always names the series the viewer shows.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QTest>

#include "model/ViewerState.h"
#include "platform/Idiom.h"
#include "screens/CommandLineOpening.h"
#include "screens/NewsRule.h"
#include "screens/OpenFromDisk.h"
#include "screens/PatientsViewController.h"
#include "tests/library/LibraryFixture.h"
#include "tests/screens/LibraryWindow.h"
#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"
#include "viewer/RenderViewCore.h"

namespace {

using namespace std::chrono_literals;
using screens::CommandLineOpening;
using screens::PatientsViewController;

// Three bands of columns: the low, middle and high value.
std::function<std::uint16_t(int, int, int)> bands(std::uint16_t low, std::uint16_t middle, std::uint16_t high) {
  return [=](int, int, int column) { return column < 22 ? low : column < 43 ? middle : high; };
}

class CommandLineOpeningTest : public screenstest::ListBesideViewerTest {
 protected:

  // A scanner's series written into its own folder under the scratch folder.
  std::string writeSeries(tools::SyntheticSeriesRecipe recipe, const std::string& name) {
    recipe.seriesInstanceUID = tools::makeUID();
    recipe.columns = 64;
    recipe.rows = 64;
    recipe.images = 8;
    const std::string folder = dir_->path() + "/disk/" + name;
    tools::writeSyntheticSeries(recipe, folder);
    uids_[name] = recipe.seriesInstanceUID;
    return folder;
  }

  // Opens the arguments as the command line does and waits until the
  // series is shown or the opening failed; the problem, if any.
  std::optional<QString> openFromCommandLine(const QStringList& arguments) {
    std::optional<QString> result;
    auto* opening = new CommandLineOpening(list_);
    opening->open(arguments, [&result](const QString& problem) { result = problem; });
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }, 60s));
    return result;
  }

  viewer::RenderViewCore& core() { return *detail_->renderView()->core(); }
  std::string shownUID() const {
    return detail_->shownSeries() ? detail_->shownSeries()->seriesInstanceUID().value_or("") : "";
  }
  std::string windowText() { return core().overlay().corners[viewer::BottomRight].front(); }

  // How many pixels of the picture's grey fall near each of these levels.
  std::vector<int> greyCounts(const std::vector<int>& levels) {
    const QImage picture = core().captureGLImage();
    std::vector<int> counts(levels.size(), 0);
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        const QRgb p = picture.pixel(x, y);
        if (qRed(p) != qGreen(p) || qGreen(p) != qBlue(p)) continue;  // crosshair
        for (std::size_t i = 0; i < levels.size(); ++i) counts[i] += std::abs(qRed(p) - levels[i]) <= 2 ? 1 : 0;
      }
    }
    return counts;
  }

  std::map<std::string, std::string> uids_;
};

TEST_F(CommandLineOpeningTest, AFolderOfA16BitMRIsImportedAndShownWithTheImagesOwnWindow) {
  tools::SyntheticSeriesRecipe mr;
  mr.modality = "MR";
  mr.sopClassUID = tools::kMRImageStorage;
  mr.patientName = "Lindqvist^Maja";
  mr.bitsStored = 16;
  mr.withRescale = false;
  mr.windowCenter = 3010;
  mr.windowWidth = 6020;
  mr.pixel = bands(0, 3010, 6020);
  const std::string folder = writeSeries(mr, "mr");

  const auto problem = openFromCommandLine({QString::fromStdString(folder)});
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, QString()) << problem->toStdString();
  ASSERT_EQ(shownUID(), uids_["mr"]);
  EXPECT_EQ(list_->selectedSeries(), detail_->shownSeries());

  // The header's window, not the store's default (1064/400 would show the
  // middle band white): black, mid grey and white bands.
  EXPECT_EQ(windowText(), "C 3010 W 6020");
  const std::vector<int> counts = greyCounts({0, 128, 255});
  EXPECT_GT(counts[1], 2000) << "mid grey";
  EXPECT_GT(counts[2], 2000) << "white";
  // The window is the series' first one, not a choice of the user's.
  EXPECT_EQ(detail_->shownSeries()->viewerState()->windowChosenByUser(), false);

  // Opening gave the image the keyboard: I hides the information at once.
  EXPECT_EQ(shown_->window->focusWidget(), detail_->renderView());
  ASSERT_TRUE(detail_->renderView()->informationVisible());
  QTest::keyClick(shown_->window->focusWidget(), Qt::Key_I);
  EXPECT_FALSE(detail_->renderView()->informationVisible());

  // Named again by its UID it opens from the library; what names nothing
  // is told.
  detail_->setShownSeries(nullptr);
  EXPECT_EQ(openFromCommandLine({QString::fromStdString(uids_["mr"])}), QString());
  EXPECT_EQ(shownUID(), uids_["mr"]);
  const auto nothing = openFromCommandLine({"1.2.826.0.1.3680043.99.404", dir_->path().c_str() + QString("/absent")});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->contains("Neither a stored series nor a file or folder")) << nothing->toStdString();
}

TEST_F(CommandLineOpeningTest, ACTWithoutRescaleTagsReadsInHounsfieldUnitsWithItsPresets) {
  tools::SyntheticSeriesRecipe ct;
  ct.patientName = "Haddad^Omar";
  ct.bitsStored = 16;
  ct.pixelSigned = true;
  ct.withRescale = false;
  ct.pixel = bands(static_cast<std::uint16_t>(-1000), 40, 1000);
  const std::string folder = writeSeries(ct, "ct");
  ASSERT_EQ(openFromCommandLine({QString::fromStdString(folder)}), QString());
  ASSERT_EQ(shownUID(), uids_["ct"]);
  const auto series = detail_->shownSeries();

  // As imported, and as a record that keeps no rescale values at all.
  for (const bool recordKeepsNone : {false, true}) {
    SCOPED_TRACE(recordKeepsNone ? "no rescale values kept" : "as imported");
    if (recordKeepsNone) {
      series->setRescaleSlope(std::nullopt);
      series->setRescaleIntercept(std::nullopt);
      series->viewerState()->setWindowChosenByUser(false);
      detail_->setShownSeries(nullptr);
      detail_->setShownSeries(series);
      detail_->focusImage();
    }
    EXPECT_EQ(windowText(), "C 40 W 400 HU");
    const auto counts = greyCounts({0, 128, 255});
    EXPECT_GT(counts[1], 1000) << "40 HU is the middle grey";
    // The presets are offered and the keys apply them.
    EXPECT_TRUE(detail_->windowMenu()->actions()[0]->isEnabled());
    QTest::keyClick(shown_->window->focusWidget(), Qt::Key_3);
    EXPECT_EQ(windowText(), "C 400 W 1800 HU");
    EXPECT_EQ(series->viewerState()->windowChosenByUser(), true);
  }
}

TEST_F(CommandLineOpeningTest, TheHighlightedRowAndTheShownSeriesStayTheSameUnderTheArrowKeys) {
  QStringList folders;
  for (const char* name : {"Abara^Ines", "Borg^Tor", "Chen^Li"}) {
    tools::SyntheticSeriesRecipe ct;
    ct.patientName = name;
    folders << QString::fromStdString(writeSeries(ct, name));
  }
  ASSERT_EQ(openFromCommandLine(folders), QString());
  ASSERT_TRUE(pumpUntil([&] { return list_->transferQueue()->isIdle(); }, 60s));
  list_->reloadData();
  ASSERT_EQ(list_->numberOfRows(), 3);

  // A click opens the row and gives the image the keyboard.
  QListWidget* table = list_->tableView();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(0)).center());
  ASSERT_EQ(list_->rowOf(detail_->shownSeries()), 0);
  EXPECT_EQ(shown_->window->focusWidget(), detail_->renderView());

  // In the list the arrows move the highlight, and the viewer follows.
  table->setFocus();
  for (const auto& [key, row] : {std::pair{Qt::Key_Down, 1}, std::pair{Qt::Key_Down, 2}, std::pair{Qt::Key_Up, 1}}) {
    QTest::keyClick(table, key);
    EXPECT_EQ(table->currentRow(), row);
    EXPECT_EQ(list_->rowOf(detail_->shownSeries()), row);
    EXPECT_EQ(list_->selectedSeries(), detail_->shownSeries());
  }
  // The viewer's own keys pressed in the list reach the image.
  QTest::keyClick(table, Qt::Key_1);
  EXPECT_EQ(windowText(), "C 40 W 400 HU");
  QTest::keyClick(table, Qt::Key_2);
  EXPECT_EQ(windowText(), "C -600 W 1500 HU");
  EXPECT_EQ(table->currentRow(), 1);
}

}  // namespace
