# Configures the project as a user without some of its packages would, in
# scratch build trees, and checks what the configuration says and does:
#
#   no speech engine, GoogleTest or OpenSSL: configuration goes on, says in
#     one line each what it left out and which package brings it back, and
#     the library builds;
#   no OpenSSL alone: only the tests that compare with it are left out;
#   TTSAPI_BUILD_SERVER=ON or TTSAPI_BUILD_TESTS=ON without what they need:
#     configuration stops and names the package.
#
# Packages are hidden with an empty PKG_CONFIG_LIBDIR (the speech engine and
# the resampler, libmicrohttpd) and
# CMAKE_DISABLE_FIND_PACKAGE_<name> (GoogleTest, OpenSSL).
#
# -DSRC=source tree -DWORK=scratch -DGENERATOR= -DCC= -DCXX= -DLAUNCHER=
# (compiler launcher, may be empty) -DWERROR=
cmake_policy(VERSION 3.16)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/empty-pkgconfig)

set(no_engine "PKG_CONFIG_LIBDIR=${WORK}/empty-pkgconfig")
set(no_gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
set(no_openssl -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)

set(engine_line "ttsapi: leaving out ttsd, the reference server, and its tests: the speech engine espeak-ng, the resampler libsoxr and the HTTP library libmicrohttpd were not found (Debian: libespeak-ng-dev espeak-ng-data libsoxr-dev libmicrohttpd-dev)")
set(web_line "ttsapi: leaving out ttsweb, the HTTP gateway, and its tests: libmicrohttpd was not found (Debian: libmicrohttpd-dev)")
set(gtest_line "ttsapi: leaving out the tests: GoogleTest with GoogleMock was not found (Debian: libgtest-dev libgmock-dev)")
set(openssl_line "ttsapi: leaving out aeskq_test, aes_paths_test and buffer_test: OpenSSL, the reference they compare with, was not found (Debian: libssl-dev)")

set(problems "")

# configure(name env options...): configures into WORK/name; sets `rc` and
# `log` (standard output and error together) in the caller.
macro(configure name env)
  set(_launch "")
  if(LAUNCHER)
    set(_launch -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${env}
            ${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/${name} -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} ${_launch}
            -DCMAKE_BUILD_TYPE=Debug -DTTSAPI_WERROR=${WERROR} ${ARGN}
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
endmacro()

# CMake wraps the text of errors, so lines are compared with their spaces
# and line breaks folded.
macro(fold out text)
  string(REGEX REPLACE "[ \n]+" " " ${out} "${text}")
endmacro()

macro(expect_line name line)
  fold(_log "${log}")
  fold(_line "${line}")
  string(FIND "${_log}" "${_line}" _at)
  if(_at EQUAL -1)
    string(APPEND problems "\n${name}: the line \"${line}\" is missing from:\n${log}")
  endif()
endmacro()

macro(expect_no_line name line)
  string(FIND "${log}" "${line}" _at)
  if(NOT _at EQUAL -1)
    string(APPEND problems "\n${name}: the line \"${line}\" should not be there")
  endif()
endmacro()

# Without all three: the library alone, and it builds.
configure(library-only "${no_engine}" ${no_gtest} ${no_openssl})
if(NOT rc EQUAL 0)
  string(APPEND problems "\nlibrary-only: configuration failed:\n${log}")
else()
  expect_line(library-only "${engine_line}")
  expect_line(library-only "${web_line}")
  expect_line(library-only "${gtest_line}")
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/library-only --target ttsapi ttsapi_static
                  OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND problems "\nlibrary-only: the library did not build:\n${build_log}")
  endif()
endif()

# Without OpenSSL alone: the other tests and the server stay.
configure(no-openssl "" ${no_openssl})
if(NOT rc EQUAL 0)
  string(APPEND problems "\nno-openssl: configuration failed:\n${log}")
else()
  expect_line(no-openssl "${openssl_line}")
  expect_no_line(no-openssl "${gtest_line}")
endif()

# The engine without the resampler and the HTTP library (where the engine is
# installed): the line names only what is missing.
execute_process(COMMAND pkg-config --variable=pcfiledir espeak-ng OUTPUT_VARIABLE engine_pc_dir
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc EQUAL 0 AND EXISTS "${engine_pc_dir}/espeak-ng.pc")
  file(MAKE_DIRECTORY ${WORK}/engine-only-pkgconfig)
  file(COPY ${engine_pc_dir}/espeak-ng.pc DESTINATION ${WORK}/engine-only-pkgconfig)
  configure(no-resampler "PKG_CONFIG_LIBDIR=${WORK}/engine-only-pkgconfig" ${no_gtest})
  expect_line(no-resampler "ttsapi: leaving out ttsd, the reference server, and its tests: the resampler libsoxr and the HTTP library libmicrohttpd were not found (Debian: libsoxr-dev libmicrohttpd-dev)")
endif()

# Asked for explicitly: a loud failure that names the package.
configure(server-on "${no_engine}" ${no_gtest} -DTTSAPI_BUILD_SERVER=ON)
if(rc EQUAL 0)
  string(APPEND problems "\nserver-on: configuration went on without the speech engine")
endif()
expect_line(server-on "TTSAPI_BUILD_SERVER is ON, but the speech engine espeak-ng, the resampler libsoxr and the HTTP library libmicrohttpd were not found (Debian: libespeak-ng-dev espeak-ng-data libsoxr-dev libmicrohttpd-dev)")

configure(tests-on "${no_engine}" ${no_gtest} -DTTSAPI_BUILD_TESTS=ON)
if(rc EQUAL 0)
  string(APPEND problems "\ntests-on: configuration went on without GoogleTest")
endif()
expect_line(tests-on "TTSAPI_BUILD_TESTS is ON, but GoogleTest with GoogleMock was not")

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
file(REMOVE_RECURSE ${WORK})
