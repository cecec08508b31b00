# The application: AppDelegate (a library, so tests drive it) and main().
add_library(tavrin_app STATIC AppDelegate.cpp)
target_link_libraries(tavrin_app PUBLIC tavrin_app_core tavrin_screens tavrin_viewer Qt6::Widgets Qt6::OpenGL)
target_include_directories(tavrin_app PUBLIC ${PROJECT_SOURCE_DIR})

add_executable(tavrin-viewer main.cpp)
target_link_libraries(tavrin-viewer PRIVATE tavrin_app)
