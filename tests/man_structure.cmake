# The structure of a manual page as a reader sees it: formatted by groff,
# the text of every section starts at one indent, and within a section the
# text of every tagged paragraph (.TP: each command, option, variable) starts
# at one indent too. An indented block opened with .RS and never closed shows
# as the items after it standing one level deeper; groff says nothing of it.
#
# The page is formatted with a marker word at the start of each section's
# text and of each .TP body, and the markers' columns are compared.
#
# include()d by install_check.cmake; on its own it checks one page:
#   cmake -DPAGE=page.1 -DGROFF=groff -P man_structure.cmake
# and fails with the findings.

# Sets out_var to the findings for page (empty when its structure is sound).
function(man_structure page groff out_var)
  get_filename_component(name "${page}" NAME)
  file(READ "${page}" text)
  # \% keeps groff from hyphenating a marker; a leading LF lets a first
  # line match like any other.
  set(text "\n${text}")
  string(REGEX REPLACE "\n(\\.S[HS][^\n]*)" "\n\\1\n\\\\%KAVELSECTIONMARK" text "${text}")
  string(REGEX REPLACE "\n(\\.TP[^\n]*\n[^\n]*)" "\n\\1\n\\\\%KAVELITEMMARK" text "${text}")
  string(RANDOM LENGTH 12 tag)
  set(tmp "$ENV{TMPDIR}")
  if(NOT tmp)
    set(tmp /tmp)
  endif()
  set(marked "${tmp}/kavel-man-${tag}-${name}")
  file(WRITE "${marked}" "${text}")
  # -P-cbou: plain text, no overstriking for bold or underline.
  execute_process(COMMAND "${groff}" -man -Tascii -P-cbou "${marked}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE shown ERROR_VARIABLE err)
  file(REMOVE "${marked}")
  if(NOT rc EQUAL 0)
    set(${out_var} "  man/${name}: groff failed (${rc}): ${err}\n" PARENT_SCOPE)
    return()
  endif()
  # One list entry per line: what CMake takes for list syntax becomes a
  # character of the same width.
  string(REGEX REPLACE "[][;\\\\]" "_" shown "${shown}")
  string(REPLACE "\n" ";" lines "${shown}")

  set(found "")
  set(section_column "")
  set(section "(before the first section)")
  set(item_column "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[^ ]")
      # A heading (or the running head): a new section.
      set(section "${line}")
      set(item_column "")
    endif()
    string(FIND "${line}" "KAVELSECTIONMARK" at)
    if(at GREATER -1)
      if(section_column STREQUAL "")
        set(section_column ${at})
      elseif(NOT at EQUAL section_column)
        string(APPEND found "  man/${name}: section ${section} starts at column ${at}, "
                            "the first section at column ${section_column}\n")
      endif()
    endif()
    string(FIND "${line}" "KAVELITEMMARK" at)
    if(at GREATER -1)
      if(item_column STREQUAL "")
        set(item_column ${at})
      elseif(NOT at EQUAL item_column)
        string(REPLACE "KAVELITEMMARK" "" shown_line "${line}")
        string(STRIP "${shown_line}" shown_line)
        string(APPEND found "  man/${name}: in section ${section}, the item at rendered line "
                            "${number} ('${shown_line}') stands at column ${at}, the section's "
                            "first item at column ${item_column} (an .RS without its .RE?)\n")
      endif()
    endif()
  endforeach()
  if(section_column STREQUAL "")
    string(APPEND found "  man/${name}: no section text found\n")
  endif()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

if(DEFINED PAGE)
  man_structure("${PAGE}" "${GROFF}" found)
  if(found)
    message(FATAL_ERROR "page structure:\n${found}")
  endif()
  message(STATUS "page structure sound: ${PAGE}")
endif()
