# Writes the man page of orvex-sim with help2man (cmake -P, from packaging/CMakeLists.txt):
#   SIM       the orvex-sim to read --help from
#   HELP2MAN  help2man
#   INCLUDE   the hand-written sections (orvex-sim.h2m)
#   VERSION   the project's version
#   WORK      a folder for the wrappers and the generated sections
#   OUT       the page
#
# help2man reads one program's --help. The page is made of three: orvex-sim's own options,
# whose help ends with a summary of the subcommands and the exit codes that the page gives in
# full sections instead, and each subcommand's, which become the SUBCOMMANDS section.
file(MAKE_DIRECTORY "${WORK}")
# The subcommands, as --help lists them ("  orvex-sim NAME ...").
execute_process(COMMAND "${SIM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SIM} --help failed")
endif()
string(REGEX MATCHALL "\n  orvex-sim [a-z][-a-z]* " lines "${help}")
set(subcommands)
foreach(line ${lines})
  string(REGEX REPLACE "\n  orvex-sim ([-a-z]+) " "\\1" sub "${line}")
  list(APPEND subcommands ${sub})
endforeach()
if(NOT subcommands)
  message(FATAL_ERROR "${SIM} --help lists no subcommands")
endif()

# A wrapper per help text: help2man runs `WRAPPER --help`.
file(WRITE "${WORK}/orvex-sim"
     "#!/bin/sh\n\"${SIM}\" \"$@\" | sed '/^Subcommands:/,$d'\n")
foreach(sub ${subcommands})
  file(WRITE "${WORK}/orvex-sim-${sub}" "#!/bin/sh\nexec \"${SIM}\" ${sub} \"$@\"\n")
endforeach()
file(CHMOD "${WORK}/orvex-sim" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

function(help2man out program)
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--version-string=${VERSION}"
            ${ARGN} "--output=${out}" "${program}"
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man ${program}: ${err}")
  endif()
endfunction()

# Each subcommand as a subsection: its usage line, its description and its options, taken from
# the page help2man writes for it alone.
set(section "[SUBCOMMANDS]\n")
foreach(sub ${subcommands})
  file(CHMOD "${WORK}/orvex-sim-${sub}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  help2man("${WORK}/${sub}.1" "${WORK}/orvex-sim-${sub}" "--name=orvex-sim ${sub}")
  file(READ "${WORK}/${sub}.1" page)
  string(FIND "${page}" ".SH SYNOPSIS\n" synopsis)
  if(synopsis LESS 0)
    message(FATAL_ERROR "help2man wrote no SYNOPSIS for orvex-sim ${sub}")
  endif()
  math(EXPR synopsis "${synopsis} + 13")
  string(SUBSTRING "${page}" ${synopsis} -1 body)
  # Sections of the subcommand's own page become paragraphs of its subsection.
  string(REGEX REPLACE "\n\\.SH [^\n]*\n" "\n.PP\n" body "${body}")
  string(REGEX REPLACE "\n\\.SS [^\n]*\n" "\n.PP\n" body "${body}")
  string(APPEND section ".SS \"orvex-sim ${sub}\"\n${body}\n")
endforeach()
file(WRITE "${WORK}/subcommands.h2m" "${section}")

help2man("${OUT}" "${WORK}/orvex-sim" "--name=the simulated Orvex board"
         "--include=${WORK}/subcommands.h2m" "--include=${INCLUDE}")
