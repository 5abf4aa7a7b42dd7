# Windows x86 (32-bit) with mingw-w64. Every x86 CPU that runs a supported Windows has SSE2.
set(TAGSMITH_MINGW_PROCESSOR i686)
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
