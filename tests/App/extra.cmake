# The end-to-end test runs the built application.
if(TARGET tst_endtoend)
  add_dependencies(tst_endtoend inkwright)
endif()
if(TARGET tst_inkwrightapp)
  add_dependencies(tst_inkwrightapp inkwright)
endif()
