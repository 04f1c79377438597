# Everything that states the version says the project's version (VERSION):
# `--version` of each program in PROGRAMS (one line, "NAME (ttsapi) VERSION",
# exit status 0), the title line of each man page in MANPAGES, and the first
# release heading of CHANGELOG.
set(problems "")
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${program} --version OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${name} (ttsapi) ${VERSION}\n" OR NOT err STREQUAL "")
    string(APPEND problems "\n  ${name} --version: status ${rc}, output \"${out}\", errors \"${err}\"")
  endif()
endforeach()
foreach(page IN LISTS MANPAGES)
  file(STRINGS ${page} title REGEX "^\\.TH ")
  if(NOT title MATCHES "\"ttsapi ${VERSION}\"")
    string(APPEND problems "\n  ${page}: ${title}")
  endif()
endforeach()
file(STRINGS ${CHANGELOG} releases REGEX "^## ")
list(GET releases 0 latest)
if(NOT latest MATCHES "^## ${VERSION}[ ]")
  string(APPEND problems "\n  ${CHANGELOG}: the latest release is \"${latest}\"")
endif()
if(problems)
  message(FATAL_ERROR "not version ${VERSION}:${problems}")
endif()
