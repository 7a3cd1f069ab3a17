# Run by ctest after the tests (CTestCustom.cmake): prints why each skipped
# test was skipped, as the test program recorded it in SKIP_LOG.
if(EXISTS "${SKIP_LOG}")
  file(READ "${SKIP_LOG}" _reasons)
  if(NOT _reasons STREQUAL "")
    message("Why the skipped tests were skipped:\n${_reasons}")
  endif()
endif()
