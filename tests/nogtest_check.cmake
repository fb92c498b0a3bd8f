# Configures the source tree as if GoogleTest were not installed, in a
# scratch directory, and checks that the tests are off with a message, that
# every program is still part of the package, and that kvgen builds; and
# that a CI run (CI=true) refuses that configuration instead. Run by
# ctest as
#   cmake -DSOURCE_DIR=... -DGENERATOR=... -DCC=... -DCXX=... -DPROGRAMS=a,b
#         -P nogtest_check.cmake
set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 12 tag)
set(dir "${tmp}/kavel-nogtest-${tag}")

set(problems "")
macro(problem text)
  string(APPEND problems "  ${text}\n")
endmacro()

# As on a user's machine: outside a CI run, which would refuse to go on.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=CI
                  "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -G "${GENERATOR}"
                  "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
                  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  problem("the configuration failed (${rc}):\n${out}")
else()
  if(NOT out MATCHES "GoogleTest not found: the tests are off")
    problem("the configuration does not say that the tests are off:\n${out}")
  endif()
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${dir}" -N
                  OUTPUT_VARIABLE listed ERROR_VARIABLE listed)
  if(NOT listed MATCHES "Total Tests: 0")
    problem("tests are defined without GoogleTest:\n${listed}")
  endif()
  # The top directory's install script names every program it installs.
  file(READ "${dir}/cmake_install.cmake" install_script)
  string(REPLACE "," ";" programs "${PROGRAMS}")
  foreach(program IN LISTS programs)
    string(FIND "${install_script}" "/${program}\"" at)
    if(at EQUAL -1)
      problem("${program} is not installed by a build without GoogleTest")
    endif()
  endforeach()
  set(jobs "$ENV{KAVEL_JOBS}")
  if(jobs)
    set(jobs -j ${jobs})
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${dir}" --target kvgen ${jobs}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    problem("kvgen does not build without GoogleTest (${rc}):\n${out}")
  elseif(NOT EXISTS "${dir}/kvgen")
    problem("the build made no kvgen")
  endif()
endif()

file(REMOVE_RECURSE "${dir}")

# A CI run leaves no test out unseen: the same configuration fails there.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env CI=true
                  "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -G "${GENERATOR}"
                  "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
                  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  problem("a CI run configures without GoogleTest:\n${out}")
elseif(NOT out MATCHES "GoogleTest not found: the tests are off.*a CI run needs it")
  problem("a CI run without GoogleTest fails without saying why:\n${out}")
endif()
file(REMOVE_RECURSE "${dir}")

if(problems)
  message(FATAL_ERROR "build without GoogleTest failed:\n${problems}")
endif()
message(STATUS "configured without GoogleTest, tests off, kvgen built; installs ${PROGRAMS}")
