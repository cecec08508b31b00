# Headless OpenGL ES 2.0 for gl-labelled tests (EGL surfaceless, Mesa).
add_library(tavrin_test_egl STATIC ${CMAKE_CURRENT_LIST_DIR}/EglContext.cpp)
target_include_directories(tavrin_test_egl PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrin_test_egl PUBLIC tavrin_render_egl)
