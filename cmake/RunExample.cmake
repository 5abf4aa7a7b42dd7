# Runs tagsmith on a copy of examples/version in the build tree and shows the stamped file.
# The copy's build-number file is kept, so each run shows the next number.
file(MAKE_DIRECTORY "${EXAMPLE_DIR}")
foreach(f rules.txt version.h.in)
  file(COPY_FILE "${SOURCE_DIR}/examples/version/${f}" "${EXAMPLE_DIR}/${f}")
endforeach()
if(NOT EXISTS "${EXAMPLE_DIR}/build-number.txt")
  file(COPY_FILE "${SOURCE_DIR}/examples/version/build-number.txt" "${EXAMPLE_DIR}/build-number.txt")
endif()
execute_process(COMMAND "${TAGSMITH}" rules.txt version.h.in version.h
                WORKING_DIRECTORY "${EXAMPLE_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tagsmith failed with status ${status}")
endif()
file(READ "${EXAMPLE_DIR}/version.h" stamped)
file(STRINGS "${EXAMPLE_DIR}/build-number.txt" number LIMIT_COUNT 1)  # message() ends the line
message("ran: tagsmith rules.txt version.h.in version.h   (in ${EXAMPLE_DIR})\n")
message("version.h:\n${stamped}")
message("build-number.txt now holds: ${number}")
