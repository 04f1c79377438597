# Installs the built project into a scratch prefix, then builds a plain C
# consumer four ways and runs each: find_package(ttsapi) with the shared
# target and with the static one, and pkg-config with the shared library and
# (--static) with the static one. The static builds must not need
# libttsapi.so at all; unless SANITIZE is set, the installed shared library
# itself must need nothing but the C library (libc, its math part libm, the
# dynamic loader).
#
# -DBUILD=build tree -DSRC=this directory -DWORK=scratch -DCFLAGS=consumer flags
# -DREADELF=readelf -DSANITIZE=sanitizers of the build (may be empty)
cmake_policy(VERSION 3.16)
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
if(NOT READELF)
  set(READELF readelf)
endif()

function(check_ok rc what)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}")
  endif()
endfunction()

# The NEEDED entries of an ELF file.
function(needed_of file out)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  check_ok("${rc}" "readelf failed on ${file}")
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" entries "${dyn}")
  set(names "")
  foreach(e IN LISTS entries)
    string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" n "${e}")
    list(APPEND names ${n})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Runs a statically linked consumer with no library path set: it must not
# look for libttsapi.so.
function(run_static_consumer exe what)
  needed_of(${exe} needed)
  if(needed MATCHES "libttsapi")
    message(FATAL_ERROR "${what} links libttsapi.so: ${needed}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${exe}
                  RESULT_VARIABLE rc)
  check_ok("${rc}" "${what} failed to run")
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
check_ok("${rc}" "install failed")

file(GLOB shared_lib ${prefix}/lib*/libttsapi.so.*.*)
if(NOT shared_lib)
  message(FATAL_ERROR "no libttsapi.so.X.Y installed")
endif()
if(NOT SANITIZE)
  needed_of(${shared_lib} needed)
  foreach(n IN LISTS needed)
    if(NOT n MATCHES "^(libc\\.so|libm\\.so|ld-linux[-.a-z0-9_]*\\.so)")
      message(FATAL_ERROR "libttsapi.so needs more than the C library: ${needed}")
    endif()
  endforeach()
endif()

# Through the CMake package: the shared target (run with the installed rpath
# of the build or the library path) and the static target.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SRC}/consumer -B ${WORK}/cmake -G Ninja
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_FLAGS=${CFLAGS}
                        -DCMAKE_EXE_LINKER_FLAGS=${CFLAGS}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake RESULT_VARIABLE rc)
endif()
check_ok("${rc}" "find_package(ttsapi) consumers failed to build")
execute_process(COMMAND ${WORK}/cmake/consumer RESULT_VARIABLE rc)
check_ok("${rc}" "find_package(ttsapi) consumer failed to run")
run_static_consumer(${WORK}/cmake/consumer_static "ttsapi::static consumer")

# Through pkg-config.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/lib64/pkgconfig)
separate_arguments(extra UNIX_COMMAND "${CFLAGS}")
execute_process(COMMAND pkg-config --cflags --libs ttsapi OUTPUT_VARIABLE flags
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
check_ok("${rc}" "pkg-config does not know ttsapi")
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND cc ${extra} ${SRC}/consumer/main.c ${flags} -o ${WORK}/pc-consumer
                RESULT_VARIABLE rc)
check_ok("${rc}" "pkg-config consumer failed to build")
string(REGEX MATCH "-L([^ ;]+)" _ "${flags}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${CMAKE_MATCH_1}
                        ${WORK}/pc-consumer RESULT_VARIABLE rc)
check_ok("${rc}" "pkg-config consumer failed to run")

# The event-loop program of doc/api.md compiles as printed:
# cc loop.c $(pkg-config --cflags --libs ttsapi).
execute_process(COMMAND ${CMAKE_COMMAND} -DDOC=${SRC}/../../doc/api.md "-DHEADING=## Event loops"
                        -DOUT=${WORK}/loop.c -P ${SRC}/../doc_block.cmake RESULT_VARIABLE rc)
check_ok("${rc}" "no event-loop program in doc/api.md")
execute_process(COMMAND cc ${extra} ${WORK}/loop.c ${flags} -o ${WORK}/loop RESULT_VARIABLE rc)
check_ok("${rc}" "the event-loop program of doc/api.md failed to build")

# pkg-config --static: the archive chosen by name (-l:libttsapi.a, as the
# shared library would otherwise win), everything else as pkg-config says.
execute_process(COMMAND pkg-config --static --cflags --libs ttsapi OUTPUT_VARIABLE flags
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
check_ok("${rc}" "pkg-config --static does not know ttsapi")
separate_arguments(flags UNIX_COMMAND "${flags}")
list(TRANSFORM flags REPLACE "^-lttsapi$" "-l:libttsapi.a")
execute_process(COMMAND cc ${extra} ${SRC}/consumer/main.c ${flags} -o ${WORK}/pc-consumer-static
                RESULT_VARIABLE rc)
check_ok("${rc}" "pkg-config --static consumer failed to build (flags: ${flags})")
run_static_consumer(${WORK}/pc-consumer-static "pkg-config --static consumer")

message(STATUS "installed package works through find_package and pkg-config, shared and static")
