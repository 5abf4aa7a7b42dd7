cmake_minimum_required(VERSION 3.20)
# The build step of tagsmith_stamp() (see TagsmithStamp.cmake), run as cmake -P in the working
# directory: stamps every output, the first with the next number (or the number given) and the
# others with the number the first one saved.
#   -DTAGSMITH=<exe> -DRULES=<file> -DINPUTS=<a|b> -DOUTPUTS=<a|b> [-DNUMBER=<n>]
#   [-DNUMBER_FROM_ENV=<variable>] -DLOCK=<file>
string(REPLACE "|" ";" inputs "${INPUTS}")
string(REPLACE "|" ";" outputs "${OUTPUTS}")

set(number "${NUMBER}")
if(NUMBER_FROM_ENV)
  if("$ENV{${NUMBER_FROM_ENV}}" STREQUAL "")
    message(FATAL_ERROR "tagsmith_stamp: the environment variable ${NUMBER_FROM_ENV} is not set; "
                        "no number is stamped")
  endif()
  set(number "$ENV{${NUMBER_FROM_ENV}}")
  if(NOT number MATCHES "^[0-9]")
    message(FATAL_ERROR "tagsmith_stamp: the environment variable ${NUMBER_FROM_ENV} is "
                        "'${number}', which does not start with a digit; no number is stamped")
  endif()
endif()

# The build-number file's path: the first line that is neither empty nor a comment.
function(build_number_file rules result)
  file(STRINGS "${rules}" lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
      set(${result} "${line}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} "" PARENT_SCOPE)
endfunction()

function(stamp input output)
  get_filename_component(dir "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")  # what every generator would need
  execute_process(COMMAND "${TAGSMITH}" "${RULES}" "${input}" "${output}" ${ARGN}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tagsmith_stamp: stamping ${output} failed (status ${status})")
  endif()
endfunction()

# Stamps of one build tree take turns, so that no other stamp advances the number between the
# first file and the rest.
list(LENGTH inputs count)
if(count GREATER 1 AND "${number}" STREQUAL "")
  file(LOCK "${LOCK}" GUARD PROCESS)
endif()
set(rest_number "${number}")
foreach(input output IN ZIP_LISTS inputs outputs)
  if("${rest_number}" STREQUAL "")
    stamp("${input}" "${output}")
    build_number_file("${RULES}" number_file)
    file(STRINGS "${number_file}" first_line LIMIT_COUNT 1)
    string(REGEX MATCH "^[0-9]+" rest_number "${first_line}")
  else()
    stamp("${input}" "${output}" "${rest_number}")
  endif()
endforeach()
