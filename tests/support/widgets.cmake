# The main of window tests (tavrin_add_test(... WINDOW)): a QApplication on
# xvfb-run's display with a scratch environment.
add_library(tavrin_test_main_widgets STATIC ${CMAKE_CURRENT_LIST_DIR}/WidgetTestMain.cpp)
target_include_directories(tavrin_test_main_widgets PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrin_test_main_widgets PUBLIC tavrin_test_support tavrin_viewer Qt6::Widgets)
# The window tests' precompiled header (tavrin_add_test ... WINDOW reuses it);
# built with their flags. Without QTest: its macros name each test folder.
target_compile_options(tavrin_test_main_widgets PRIVATE ${TAVRIN_TEST_COMPILE_OPTIONS})
target_precompile_headers(tavrin_test_main_widgets PRIVATE
  <gtest/gtest.h> <QApplication> <QLabel> <QLineEdit> <QListWidget> <QMainWindow> <QPushButton>
  <QToolButton> <QWidget>
  <algorithm> <chrono> <filesystem> <functional> <memory> <optional> <string> <vector>)
# The viewer window tests' prologue: waiting, showing the viewer screen.
target_sources(tavrin_test_main_widgets PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ViewerWindow.cpp)
