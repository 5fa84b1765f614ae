# Runs one test executable with a fresh HOME and XDG_CONFIG_HOME of its own, so
# that no test reads or writes the real user's settings.
file(REMOVE_RECURSE "${TEST_TMP}")
file(MAKE_DIRECTORY "${TEST_TMP}/config")
set(ENV{HOME} "${TEST_TMP}")
set(ENV{XDG_CONFIG_HOME} "${TEST_TMP}/config")
set(ENV{XDG_RUNTIME_DIR} "${TEST_TMP}")
set(ENV{QT_QPA_PLATFORM} "offscreen")
set(ENV{LC_ALL} "C.UTF-8")
set(ENV{LANG} "C.UTF-8")
# The file that collects the figures tests report also when they pass
# (scripts/test sets it and prints it) goes through to the test. Only an
# absolute path: the test runs in a folder of ctest's choosing.
if(DEFINED ENV{MOUNT_TEST_REPORT})
  if(NOT IS_ABSOLUTE "$ENV{MOUNT_TEST_REPORT}")
    message(WARNING "MOUNT_TEST_REPORT is not an absolute path; no figures are collected")
    unset(ENV{MOUNT_TEST_REPORT})
  endif()
endif()
execute_process(COMMAND "${TEST_EXE}" RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${TEST_TMP}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXE} failed: ${rc}")
endif()
