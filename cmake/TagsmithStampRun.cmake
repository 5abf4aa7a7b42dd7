cmake_minimum_required(VERSION 3.20)
# The build step of tagsmith_stamp() (see TagsmithStamp.cmake), run as cmake -P in the working
# directory: one run of the tool stamps every output, all with one number (the next one, or the
# number given), in one turn on the build-number file (tagsmith R I O [n] --also R I O ...).
#   -DTAGSMITH=<exe> -DRULES=<file> -DINPUTS=<a|b> -DOUTPUTS=<a|b> [-DNUMBER=<n>]
#   [-DNUMBER_FROM_ENV=<variable>] [-DSTAMP=<file touched after a run>]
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

set(command)
foreach(input output IN ZIP_LISTS inputs outputs)
  get_filename_component(dir "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")  # what every generator would need
  if(command)
    list(APPEND command --also "${RULES}" "${input}" "${output}")
  else()
    list(APPEND command "${RULES}" "${input}" "${output}" ${number})
  endif()
endforeach()
execute_process(COMMAND "${TAGSMITH}" ${command} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  string(REPLACE ";" ", " shown "${outputs}")
  message(FATAL_ERROR "tagsmith_stamp: stamping ${shown} failed (status ${status})")
endif()

# A stamp that changed nothing is most often a typo (a PATTERN no line holds, {BuildNr}
# misspelt): said, naming the file. Lines are compared, so that line ends do not count.
foreach(input output IN ZIP_LISTS inputs outputs)
  file(STRINGS "${input}" before)
  file(STRINGS "${output}" after)
  if(before STREQUAL after)
    message(WARNING "tagsmith_stamp: ${output} is a copy of ${input}: no rule of ${RULES} "
                    "matched a line of it, so no number was stamped")
  endif()
  # A .rc file's FILEVERSION and PRODUCTVERSION fields are 16 bits each: a number beyond 65535
  # there would be cut (123456 compiles to 57920).
  if(output MATCHES "\\.[rR][cC]$")
    foreach(line IN LISTS after)
      if(line MATCHES "^[ \t]*(FILEVERSION|PRODUCTVERSION)[ \t]+(.*)$")
        # The fields that are numbers; an expression (APP_BUILD / 65536) is the compiler's.
        string(REPLACE "," ";" fields "${CMAKE_MATCH_2}")
        foreach(field IN LISTS fields)
          string(STRIP "${field}" field)
          if(field MATCHES "^[0-9]+$" AND field GREATER 65535)
            message(FATAL_ERROR "tagsmith_stamp: ${output}: '${line}' has a field of ${field}, "
                                "beyond 65535, which a version resource cannot hold; split the "
                                "number across two fields (see the .rc recipe)")
          endif()
        endforeach()
      endif()
    endforeach()
  endif()
endforeach()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
