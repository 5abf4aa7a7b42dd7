# The Windows zip, with both executables: the x64 build's installation (bin/tagsmith.exe, the
# documents, the MSBuild targets, the CMake package) and the x86 executable as bin/x86/tagsmith.exe.
#   cmake -DX64=build/mingw-x64 -DX86=build/mingw-x86 [-DOUTPUT_DIR=build] -P cmake/WindowsZip.cmake
# makes <OUTPUT_DIR>/tagsmith-<version>-windows.zip, the version as project() has it.
# Two packagings of one commit give the same bytes (see FixedTimeZip.cmake).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/FixedTimeZip.cmake")
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt" project REGEX "^project\\(Tagsmith VERSION")
string(REGEX MATCH "VERSION ([0-9.]+)" project "${project}")
if(NOT OUTPUT_DIR)
  set(OUTPUT_DIR build)
endif()
get_filename_component(OUTPUT "${OUTPUT_DIR}/tagsmith-${CMAKE_MATCH_1}-windows.zip" ABSOLUTE)
message(STATUS "making ${OUTPUT}")
get_filename_component(name "${OUTPUT}" NAME_WLE)
set(stage "${OUTPUT}.stage")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${X64}" --prefix "${stage}/${name}" --strip
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installing the x64 build failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${X86}" --prefix "${stage}/x86" --strip
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installing the x86 build failed")
endif()
file(MAKE_DIRECTORY "${stage}/${name}/bin/x86")
file(COPY_FILE "${stage}/x86/bin/tagsmith.exe" "${stage}/${name}/bin/x86/tagsmith.exe")
file(REMOVE "${OUTPUT}")
fixed_time_zip(OUTPUT "${OUTPUT}" BASE "${stage}" PATHS "${name}")
file(REMOVE_RECURSE "${stage}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "making ${OUTPUT} failed")
endif()
