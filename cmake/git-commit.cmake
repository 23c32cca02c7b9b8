# Writes the source tree's git commit into a header, at every build, touching the file only
# when the text changes (so nothing recompiles for an unchanged commit):
#
#   cmake -DSOURCE_DIR=<repo> -DOUT=<header> -P git-commit.cmake
#
# The commit is the short hash of HEAD, with "-dirty" when tracked files differ from it, or
# "unknown" outside a git checkout (a source archive) or without git.
cmake_minimum_required(VERSION 3.25)

set(commit "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head)
    set(commit "${head}")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND changes)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()

set(text "// Written by cmake/git-commit.cmake at build time.\n#pragma once\n#define ORVEX_GIT_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
