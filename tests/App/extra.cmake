# The end-to-end test runs the built application.
if(TARGET tst_endtoend)
  add_dependencies(tst_endtoend inkwright)
endif()
if(TARGET tst_inkwrightapp)
  add_dependencies(tst_inkwrightapp inkwright)
endif()

# The install test installs the build into a temporary prefix and asks this probe, copied into
# the installed bin folder, which companion server the application would start from there.
add_executable(server_lookup_probe ${CMAKE_CURRENT_LIST_DIR}/server_lookup_probe.cpp)
target_link_libraries(server_lookup_probe PRIVATE inkwright_core)
if(TARGET tst_install)
  add_dependencies(tst_install inkwright inkwright-server server_lookup_probe)
  target_compile_definitions(tst_install PRIVATE
    INKWRIGHT_CMAKE_COMMAND="${CMAKE_COMMAND}"
    INKWRIGHT_BUILD_DIR="${CMAKE_BINARY_DIR}"
    INKWRIGHT_LOOKUP_PROBE="$<TARGET_FILE:server_lookup_probe>")
endif()
