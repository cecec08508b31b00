# Real PACS servers (Orthanc, dcmqrscp) on loopback for tests and benchmarks.
add_library(tavrin_test_servers STATIC ${CMAKE_CURRENT_LIST_DIR}/PacsServers.cpp)
target_link_libraries(tavrin_test_servers PUBLIC tavrin_test_support)
