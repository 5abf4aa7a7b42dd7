# tagsmith_stamp(TARGET <target> RULES <rules file>
#                INPUT <template>... OUTPUT <file>...
#                [NUMBER <n> | NUMBER_FROM_ENV <variable>] [WORKING_DIRECTORY <dir>]
#                [DEPENDS <file or target>...])
#
# Runs tagsmith before every build of <target>, writing each OUTPUT from the INPUT at the same
# place in its list. One run of the tool stamps them all with one number (it advances the build
# number once, in one turn on the build-number file), so that all the files of one build carry
# one number whatever other builds sharing the file do meanwhile. With DEPENDS, the stamp runs
# only when one of the files or targets named (the sources of <target>, say), the rules file or
# an INPUT changed since it last ran: a build that changed nothing leaves the number and the
# stamped files alone. An OUTPUT that comes out as a copy of its INPUT (no rule matched) is
# warned about, and a stamped .rc file whose FILEVERSION or PRODUCTVERSION gets a field beyond
# 65535 fails the build. NUMBER fixes the number
# when CMake configures; NUMBER_FROM_ENV names an environment variable read when the stamp runs
# (a CI's pipeline number). Either fails the build when it does not start with a digit (unset,
# empty, a typo) rather than stamping 0.
# The build-number file that the rules file names is looked up relative to WORKING_DIRECTORY
# (default: the directory of the rules file). Tagsmith leaves an output untouched when its
# content did not change, so <target> rebuilds only when the stamped text changed.
function(tagsmith_stamp)
  cmake_parse_arguments(PARSE_ARGV 0 TS "" "TARGET;RULES;NUMBER;NUMBER_FROM_ENV;WORKING_DIRECTORY"
                        "INPUT;OUTPUT;DEPENDS")
  foreach(required TARGET RULES INPUT OUTPUT)
    if(NOT TS_${required})
      message(FATAL_ERROR "tagsmith_stamp: ${required} is required")
    endif()
  endforeach()
  list(LENGTH TS_INPUT inputs)
  list(LENGTH TS_OUTPUT outputs)
  if(NOT inputs EQUAL outputs)
    message(FATAL_ERROR "tagsmith_stamp: INPUT has ${inputs} files and OUTPUT ${outputs}")
  endif()
  if(NOT "${TS_NUMBER}" STREQUAL "" AND TS_NUMBER_FROM_ENV)
    message(FATAL_ERROR "tagsmith_stamp: give NUMBER or NUMBER_FROM_ENV, not both")
  endif()
  if(NOT "${TS_NUMBER}" STREQUAL "" AND NOT TS_NUMBER MATCHES "^[0-9]")
    message(FATAL_ERROR "tagsmith_stamp: NUMBER '${TS_NUMBER}' does not start with a digit")
  endif()
  if(NOT TARGET Tagsmith::tagsmith)
    message(FATAL_ERROR "tagsmith_stamp: the Tagsmith::tagsmith executable is not known")
  endif()
  get_filename_component(rules "${TS_RULES}" ABSOLUTE)
  if(NOT TS_WORKING_DIRECTORY)
    get_filename_component(TS_WORKING_DIRECTORY "${rules}" DIRECTORY)
  endif()
  set(ins)
  set(outs)
  foreach(in out IN ZIP_LISTS TS_INPUT TS_OUTPUT)
    get_filename_component(in "${in}" ABSOLUTE)
    get_filename_component(out "${out}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    list(APPEND ins "${in}")
    list(APPEND outs "${out}")
  endforeach()
  string(SHA1 hash "${outs}")
  string(SUBSTRING "${hash}" 0 8 hash)
  set(stamp_target "${TS_TARGET}_tagsmith_${hash}")
  string(REPLACE ";" "|" ins_arg "${ins}")
  string(REPLACE ";" "|" outs_arg "${outs}")
  string(REPLACE ";" ", " comment "${TS_OUTPUT}")
  set(run "${CMAKE_COMMAND}" "-DTAGSMITH=$<TARGET_FILE:Tagsmith::tagsmith>" "-DRULES=${rules}"
          "-DINPUTS=${ins_arg}" "-DOUTPUTS=${outs_arg}" "-DNUMBER=${TS_NUMBER}"
          "-DNUMBER_FROM_ENV=${TS_NUMBER_FROM_ENV}")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TagsmithStampRun.cmake")
  if(TS_DEPENDS)
    # A command whose output is a file of its own, touched after each run: it runs when what
    # it depends on changed. The stamped files are byproducts, so an untouched one rebuilds
    # nothing.
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${stamp_target}.stamp")
    add_custom_command(OUTPUT "${stamp}"
      COMMAND ${run} "-DSTAMP=${stamp}" -P "${script}"
      BYPRODUCTS ${outs}
      DEPENDS ${TS_DEPENDS} "${rules}" ${ins} "${script}"
      WORKING_DIRECTORY "${TS_WORKING_DIRECTORY}"
      COMMENT "Stamping ${comment}"
      VERBATIM)
    add_custom_target(${stamp_target} DEPENDS "${stamp}")
  else()
    # A target, not a command with an OUTPUT: it runs on every build, and BYPRODUCTS lets Ninja
    # see that an untouched output needs nothing rebuilt.
    add_custom_target(${stamp_target}
      COMMAND ${run} -P "${script}"
      BYPRODUCTS ${outs}
      WORKING_DIRECTORY "${TS_WORKING_DIRECTORY}"
      COMMENT "Stamping ${comment}"
      VERBATIM)
  endif()
  add_dependencies(${TS_TARGET} ${stamp_target})
  # Built in this tree (a subproject), the tool is built before the stamp runs.
  get_target_property(tool Tagsmith::tagsmith ALIASED_TARGET)
  if(tool)
    add_dependencies(${stamp_target} ${tool})
  endif()
  set_source_files_properties(${outs} PROPERTIES GENERATED TRUE)
endfunction()
