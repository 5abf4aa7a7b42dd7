# tagsmith_stamp(TARGET <target> RULES <rules file> INPUT <template> OUTPUT <file>
#                [NUMBER <n>] [WORKING_DIRECTORY <dir>])
#
# Runs tagsmith before every build of <target>, writing OUTPUT from INPUT. The build-number file
# that the rules file names is looked up relative to WORKING_DIRECTORY (default: the directory of
# the rules file). Tagsmith leaves OUTPUT untouched when its content did not change, so <target>
# rebuilds only when the stamped text changed (with NUMBER given: only when the inputs did).
function(tagsmith_stamp)
  cmake_parse_arguments(PARSE_ARGV 0 TS "" "TARGET;RULES;INPUT;OUTPUT;NUMBER;WORKING_DIRECTORY" "")
  foreach(required TARGET RULES INPUT OUTPUT)
    if(NOT TS_${required})
      message(FATAL_ERROR "tagsmith_stamp: ${required} is required")
    endif()
  endforeach()
  if(NOT TARGET Tagsmith::tagsmith)
    message(FATAL_ERROR "tagsmith_stamp: the Tagsmith::tagsmith executable is not known")
  endif()
  get_filename_component(rules "${TS_RULES}" ABSOLUTE)
  get_filename_component(input "${TS_INPUT}" ABSOLUTE)
  get_filename_component(output "${TS_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  if(NOT TS_WORKING_DIRECTORY)
    get_filename_component(TS_WORKING_DIRECTORY "${rules}" DIRECTORY)
  endif()
  set(number)
  if(DEFINED TS_NUMBER AND NOT TS_NUMBER STREQUAL "")
    set(number "${TS_NUMBER}")
  endif()
  string(MAKE_C_IDENTIFIER "${output}" id)
  string(SHA1 hash "${output}")
  string(SUBSTRING "${hash}" 0 8 hash)
  set(stamp_target "${TS_TARGET}_tagsmith_${hash}")
  # A target, not a command with an OUTPUT: it runs on every build, and BYPRODUCTS lets Ninja
  # see that an untouched output needs nothing rebuilt.
  add_custom_target(${stamp_target}
    COMMAND Tagsmith::tagsmith "${rules}" "${input}" "${output}" ${number}
    BYPRODUCTS "${output}"
    WORKING_DIRECTORY "${TS_WORKING_DIRECTORY}"
    COMMENT "Stamping ${TS_OUTPUT}"
    VERBATIM)
  add_dependencies(${TS_TARGET} ${stamp_target})
  set_source_files_properties("${output}" PROPERTIES GENERATED TRUE)
endfunction()
