# Installs the build tree into a scratch prefix and checks the package:
# every program in BINDIR with its page in man1, every page of man/ installed
# unchanged in its section and naming the project's version, every page
# formatted by groff without a warning and with its sections and items at
# one indent (man_structure.cmake), and the example dictionary in DOCDIR.
# Run by ctest as
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DPROGRAMS=a,b -DBINDIR=bin
#         -DMANDIR=share/man -DDOCDIR=share/doc/kavel -DVERSION=1.0
#         -DGROFF=... -P install_check.cmake
include("${CMAKE_CURRENT_LIST_DIR}/man_structure.cmake")

set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 12 tag)
set(prefix "${tmp}/kavel-install-${tag}")
file(MAKE_DIRECTORY "${prefix}")

set(problems "")
macro(problem text)
  string(APPEND problems "  ${text}\n")
endmacro()

# cmake --install lists what it wrote in the build tree's install_manifest.txt;
# a list of files under a prefix removed below would mislead whoever reads it
# (or uninstalls by it), so the one of a real install is put back, or none is left.
set(manifest "${BUILD_DIR}/install_manifest.txt")
set(saved_manifest "${prefix}.manifest")
if(EXISTS "${manifest}")
  file(COPY_FILE "${manifest}" "${saved_manifest}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXISTS "${saved_manifest}")
  file(COPY_FILE "${saved_manifest}" "${manifest}")
  file(REMOVE "${saved_manifest}")
else()
  file(REMOVE "${manifest}")
endif()
if(NOT rc EQUAL 0)
  problem("cmake --install failed (${rc}):\n${out}")
endif()

string(REPLACE "," ";" programs "${PROGRAMS}")
if(NOT programs)
  problem("no program is installed")
endif()
foreach(program IN LISTS programs)
  set(path "${prefix}/${BINDIR}/${program}")
  execute_process(COMMAND test -f "${path}" -a -x "${path}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    problem("${BINDIR}/${program} is missing or not executable")
  endif()
  if(NOT EXISTS "${prefix}/${MANDIR}/man1/${program}.1")
    problem("${program} has no page ${MANDIR}/man1/${program}.1")
  endif()
endforeach()

file(GLOB pages "${SOURCE_DIR}/man/*.[1-8]")
if(NOT pages)
  problem("man/ holds no page")
endif()
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  string(REGEX REPLACE ".*\\." "" section "${name}")
  set(installed "${prefix}/${MANDIR}/man${section}/${name}")
  if(NOT EXISTS "${installed}")
    problem("man/${name} is not installed as ${MANDIR}/man${section}/${name}")
    continue()
  endif()
  file(STRINGS "${page}" title REGEX "^\\.TH ")
  if(NOT title MATCHES "\"kavel ${VERSION}\"")
    problem("man/${name} names another version than ${VERSION}: ${title}")
  endif()
  file(SHA256 "${page}" want)
  file(SHA256 "${installed}" got)
  if(NOT want STREQUAL got)
    problem("${MANDIR}/man${section}/${name} differs from man/${name}")
  endif()
  if(NOT GROFF)
    problem("groff was not found (scripts/setup.sh installs it)")
    continue()
  endif()
  # -ww: every warning; -z: format but throw the output away.
  execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${installed}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    problem("groff warns about man/${name}:\n${err}")
  endif()
  man_structure("${installed}" "${GROFF}" found)
  string(APPEND problems "${found}")
endforeach()

foreach(doc examples/ledger.dd)
  if(NOT EXISTS "${prefix}/${DOCDIR}/${doc}")
    problem("${DOCDIR}/${doc} is not installed")
  endif()
endforeach()

file(REMOVE_RECURSE "${prefix}")
if(problems)
  message(FATAL_ERROR "package check failed:\n${problems}")
endif()
message(STATUS "installed and checked: ${PROGRAMS}; ${pages}")
