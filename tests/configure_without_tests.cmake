# Configures the tree as `make run` does (no tests, no benchmarks) in a folder of its own, and
# fails with CMake's own message when that configuration does not stand. The folder goes after.
file(REMOVE_RECURSE "${BINARY_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G Ninja
          -DCMAKE_BUILD_TYPE=Release -DORVEX_TESTS=OFF -DORVEX_BENCHMARKS=OFF
          -DORVEX_FIRMWARE_DIR=${FIRMWARE_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${BINARY_DIR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring without tests and benchmarks failed:\n${out}\n${err}")
endif()
