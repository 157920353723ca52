# Cross build for i686 Windows with MinGW-w64 (Debian's g++-mingw-w64-i686).
set(ORDELIN_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
