# Cross build for x86_64 Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64).
set(ORDELIN_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
