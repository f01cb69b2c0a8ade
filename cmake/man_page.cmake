# Makes a tool's manual page from its own --help and --version with Debian's help2man, so
# the page says what the program says. The page's one-line summary is the first line of
# --help, less a leading "TOOL: ". Run as a build step:
#   cmake -DTOOL=path/to/tool -DNAME=beamdraw-sim -DHELP2MAN=/usr/bin/help2man -DOUTPUT=.../beamdraw-sim.1.gz -P man_page.cmake
execute_process(COMMAND "${TOOL}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME} --help failed (${status}): no manual page")
endif()
string(REGEX MATCH "^[^\n]*" summary "${help}")
string(REGEX REPLACE "^${NAME}: *" "" summary "${summary}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
string(SUBSTRING "${summary}" 0 1 first)
string(SUBSTRING "${summary}" 1 -1 rest)
string(TOLOWER "${first}" first)
set(summary "${first}${rest}")

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${summary}" "--output=${page}" "${TOOL}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${NAME} (${status})")
endif()
# Compressed as Debian keeps manual pages; -n leaves the time out, so equal pages are equal files.
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
