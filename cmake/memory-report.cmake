# The firmware's size report, run after each link:
#
#   cmake -DSIZE=arm-none-eabi-size -DREADELF=arm-none-eabi-readelf \
#         -P memory-report.cmake IMAGE.elf OBJECT...
#
# prints arm-none-eabi-size for the image and each object under its file name alone, then the
# flash and RAM the image occupies against the chip's 128 KiB and 16 KiB. The figures come
# from the image's program headers, as a flash programmer and the start-up see them: flash is
# every loaded byte at its load address (vectors, code, constants, the load images of data and
# of the copy table), RAM every byte of every segment placed in RAM (variables, the copy
# table's reservation, the heap and stack reservations). The stack itself runs down from the
# top of RAM and is measured by running the image (orvex-sim's summary).
cmake_minimum_required(VERSION 3.25)

set(FLASH_BASE 0x00000000)
set(FLASH_BYTES 131072)
set(RAM_BASE 0x1FFFF000)
set(RAM_BYTES 16384)

# The arguments after the script's name.
set(files)
set(after_script -1)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(i GREATER after_script AND after_script GREATER_EQUAL 0)
    list(APPEND files "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "-P")
    math(EXPR after_script "${i} + 1")
  endif()
endforeach()
if(NOT SIZE OR NOT READELF OR NOT files)
  message(FATAL_ERROR "memory-report.cmake: give -DSIZE=, -DREADELF= and the image and objects")
endif()
list(GET files 0 image)

# ---- arm-none-eabi-size, with file names in place of build paths ----
execute_process(COMMAND "${SIZE}" ${files} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "memory-report.cmake: ${SIZE} failed on ${files}")
endif()
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  string(REPLACE "${f}" "${name}" table "${table}")
endforeach()
string(REGEX REPLACE "\n+$" "" table "${table}")
message("pulsemeter: size of the image and of each object (bytes)\n${table}")

# ---- Flash and RAM from the program headers ----
execute_process(COMMAND "${READELF}" -lW "${image}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "memory-report.cmake: ${READELF} -lW failed on ${image}")
endif()
set(flash 0)
set(ram 0)
math(EXPR flash_end "${FLASH_BASE} + ${FLASH_BYTES}")
math(EXPR ram_end "${RAM_BASE} + ${RAM_BYTES}")
string(REGEX MATCHALL "LOAD +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+"
       segments "${headers}")
foreach(seg IN LISTS segments)
  string(REGEX REPLACE " +" ";" fields "${seg}")
  list(GET fields 2 vaddr)
  list(GET fields 3 paddr)
  list(GET fields 4 filesz)
  list(GET fields 5 memsz)
  math(EXPR vaddr "${vaddr}")
  math(EXPR paddr "${paddr}")
  if(paddr GREATER_EQUAL FLASH_BASE AND paddr LESS flash_end)
    math(EXPR flash "${flash} + ${filesz}")
  endif()
  if(vaddr GREATER_EQUAL RAM_BASE AND vaddr LESS ram_end)
    math(EXPR ram "${ram} + ${memsz}")
  endif()
endforeach()

# Right-aligned in `width` characters.
function(pad text width out)
  string(LENGTH "${text}" n)
  set(spaces "")
  if(n LESS width)
    math(EXPR fill "${width} - ${n}")
    string(REPEAT " " ${fill} spaces)
  endif()
  set(${out} "${spaces}${text}" PARENT_SCOPE)
endfunction()

# "  flash    7316 bytes   5.6 % of 128 KiB"
function(usage_line label used total out)
  math(EXPR permille "(${used} * 1000 + ${total} / 2) / ${total}")
  math(EXPR whole "${permille} / 10")
  math(EXPR tenth "${permille} % 10")
  math(EXPR kib "${total} / 1024")
  pad("${used}" 8 used_text)
  pad("${whole}.${tenth}" 5 pct_text)
  set(${out} "  ${label}${used_text} bytes ${pct_text} % of ${kib} KiB" PARENT_SCOPE)
endfunction()
usage_line("flash" ${flash} ${FLASH_BYTES} flash_line)
usage_line("RAM  " ${ram} ${RAM_BYTES} ram_line)
message("pulsemeter: memory used on the chip\n${flash_line}\n${ram_line}"
        "   (variables, the copy table, the heap and stack reservations)")
