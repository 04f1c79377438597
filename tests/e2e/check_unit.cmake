# systemd-analyze verify on a unit of deploy/ (NAME.service), with ExecStart
# pointing at the program just built (the unit names the installed path).
# Says "skipped" when systemd-analyze is not there.
#   cmake -DUNIT=... -DNAME=ttsd -DPROGRAM=... -DWORK=... [-DANALYZE=...] -P check_unit.cmake
if(NOT ANALYZE OR NOT EXISTS "${ANALYZE}")
  message("systemd-analyze not found: skipped")
  return()
endif()
file(READ "${UNIT}" unit)
string(REPLACE "/usr/local/bin/${NAME}" "${PROGRAM}" unit "${unit}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/${NAME}.service" "${unit}")
execute_process(COMMAND "${ANALYZE}" verify --man=no "${WORK}/${NAME}.service"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# verify reports problems on stderr, sometimes with status 0.
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify: ${rc}\n${out}${err}")
endif()
