# Makes a tool's manual pages from its own --help and --version with Debian's help2man, so
# the pages say what the program says: TOOL.1 and, as git does, a page TOOL-SUBCOMMAND.1 for
# each subcommand its --help lists (from "TOOL SUBCOMMAND --help"), which the tool's page
# names under SEE ALSO. A page's one-line summary is the first line of its --help, less a
# leading "TOOL: ". Run as a build step:
#   cmake -DTOOL=path/to/tool -DNAME=beamdraw-send -DHELP2MAN=/usr/bin/help2man -DOUTPUT_DIR=.../man -P man_page.cmake
# It writes OUTPUT_DIR/NAME.1.gz and OUTPUT_DIR/NAME-*.1.gz.

function(summary_of help result)
  string(REGEX MATCH "^[^\n]*" summary "${help}")
  string(REGEX REPLACE "^${NAME}: *" "" summary "${summary}")
  string(REGEX REPLACE "\\.$" "" summary "${summary}")
  string(SUBSTRING "${summary}" 0 1 first)
  string(SUBSTRING "${summary}" 1 -1 rest)
  string(TOLOWER "${first}" first)
  set(${result} "${first}${rest}" PARENT_SCOPE)
endfunction()

# help2man runs PROGRAM --help; the page is OUTPUT_DIR/PAGE.1.gz, named PAGE with the kit's
# version (help2man takes the name from the version line, which is the tool's own).
function(make_page program page summary include)
  set(out "${OUTPUT_DIR}/${page}.1")
  execute_process(COMMAND "${TOOL}" --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NAME} --version failed (${status}): no manual page")
  endif()
  string(REGEX MATCH "^[^\n]*" version "${version}")
  string(REGEX REPLACE "^[^ ]+" "${page}" version "${version}")
  set(include_option "")
  if(include)
    set(include_option "--include=${include}")
  endif()
  # Quoted one by one: a summary may hold a semicolon, which a CMake list would split at.
  execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${summary}" "--version-string=${version}"
                          "--output=${out}" ${include_option} "${program}"
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed on ${page} (${status}): ${errors}")
  endif()
  # Compressed as Debian keeps manual pages; -n leaves the time out, so equal pages are equal files.
  execute_process(COMMAND gzip -9nf "${out}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${out}")
  endif()
endfunction()

execute_process(COMMAND "${TOOL}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME} --help failed (${status}): no manual page")
endif()
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
file(GLOB stale "${OUTPUT_DIR}/${NAME}-*.1.gz")
if(stale)
  file(REMOVE ${stale})
endif()

# The subcommands: the lines of the "Subcommands:" section, each a name and its description.
set(subcommands)
if(help MATCHES "\nSubcommands:\n(([ ][ ][a-z][^\n]*\n)+)")
  string(REGEX MATCHALL "\n  [a-z][a-z-]*" names "\n${CMAKE_MATCH_1}")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    list(APPEND subcommands ${name})
  endforeach()
endif()

set(work "${OUTPUT_DIR}/.${NAME}")
file(MAKE_DIRECTORY "${work}")
set(see_also "")
foreach(sub IN LISTS subcommands)
  execute_process(COMMAND "${TOOL}" ${sub} --help OUTPUT_VARIABLE sub_help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NAME} ${sub} --help failed (${status}): no manual page")
  endif()
  summary_of("${sub_help}" sub_summary)
  # help2man names the page after the program it runs: a wrapper of that name runs the subcommand.
  set(wrapper "${work}/${NAME}-${sub}")
  file(WRITE "${wrapper}" "#!/bin/sh\nexec \"${TOOL}\" ${sub} \"$@\"\n")
  file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE "${work}/${sub}.h2m" "[SEE ALSO]\n.BR ${NAME} (1)\n")
  make_page("${wrapper}" "${NAME}-${sub}" "${sub_summary}" "${work}/${sub}.h2m")
  list(APPEND see_also ".BR ${NAME}-${sub} (1)")
endforeach()
list(JOIN see_also ",\n" see_also)

set(include "")
if(see_also)
  set(include "${work}/${NAME}.h2m")
  file(WRITE "${include}" "[SEE ALSO]\nEach subcommand has a page of its own, with every option it takes:\n.PP\n${see_also}\n")
endif()
summary_of("${help}" summary)
make_page("${TOOL}" "${NAME}" "${summary}" "${include}")
file(REMOVE_RECURSE "${work}")
