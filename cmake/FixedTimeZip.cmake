# The fixed time of the Windows artifacts, so that two packagings of one commit give the same
# bytes: SOURCE_DATE_EPOCH when it is set, else the time of the source tree's last commit. It is
# set in this script's environment, where the tools it runs read it too (strip dates the
# executables' headers so, and string(TIMESTAMP) gives it).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}"
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 315532800)  # 1980-01-01, the earliest time a zip can say
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

# fixed_time_zip(OUTPUT <zip> BASE <dir> PATHS <path>...): the zip of each path (a file, or a
# directory with all files below it) under its name relative to BASE, every entry dated the
# fixed time. With Python the entries go in name order and carry nothing of the disk (owners,
# access and change times); without it cmake -E tar makes the zip, with those times of the disk.
function(fixed_time_zip)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;BASE" "PATHS")
  find_program(python NAMES python3 python py)
  if(python)
    execute_process(COMMAND "${python}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fixed_time_zip.py"
                            "${arg_OUTPUT}" "$ENV{SOURCE_DATE_EPOCH}" "${arg_BASE}" ${arg_PATHS}
                    RESULT_VARIABLE status)
  else()
    message(WARNING "no Python: the zip carries the files' access and change times")
    string(TIMESTAMP mtime "%Y-%m-%d %H:%M:%S UTC" UTC)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${CMAKE_COMMAND}" -E tar cf
                            "${arg_OUTPUT}" --format=zip "--mtime=${mtime}" -- ${arg_PATHS}
                    WORKING_DIRECTORY "${arg_BASE}" RESULT_VARIABLE status)
  endif()
  set(status "${status}" PARENT_SCOPE)
endfunction()
