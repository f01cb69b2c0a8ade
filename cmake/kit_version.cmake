# Writes the kit's version header. Run at every build (cmake -P), not at configure time,
# so the text follows the checkout the tools are built from; the file is rewritten only
# when its text changes, so an unchanged checkout rebuilds nothing.
#   -DKIT_VERSION=0.1.0 -DSOURCE_DIR=... -DOUTPUT=.../kit_version.h [-DGIT=/usr/bin/git]
set(describe "")
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty --tags
                  OUTPUT_VARIABLE describe RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(describe "")  # not a repository git will read (e.g. owned by someone else)
  endif()
  # The text goes into a C++ string literal.
  string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "" describe "${describe}")
endif()

set(text "// Generated at build time by cmake/kit_version.cmake; do not edit.
#pragma once
#define BEAMDRAW_KIT_VERSION \"${KIT_VERSION}\"
#define BEAMDRAW_GIT_DESCRIBE \"${describe}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT text STREQUAL old)
  file(WRITE "${OUTPUT}" "${text}")
endif()
