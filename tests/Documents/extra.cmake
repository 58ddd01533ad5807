# The program that the kill test starts and stops with SIGKILL.
add_executable(document_store_crash_helper ${CMAKE_CURRENT_LIST_DIR}/crash_helper.cpp)
target_include_directories(document_store_crash_helper PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(document_store_crash_helper PRIVATE inkwright_core)
add_dependencies(tst_documentstorekill document_store_crash_helper)
