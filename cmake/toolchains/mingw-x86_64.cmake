# Windows x64 with mingw-w64.
set(TAGSMITH_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
