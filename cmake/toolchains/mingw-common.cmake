# What both Windows cross-builds share, with Debian's mingw-w64 (posix thread model); the
# toolchain file that includes it sets CMAKE_SYSTEM_PROCESSOR first. Test programs run under wine
# through the emulator wrapper that tests/windows/CMakeLists.txt writes into the build directory
# (its own wine prefix, one wine server for the whole run).
set(CMAKE_SYSTEM_NAME Windows)
set(QLCAN_MINGW_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${QLCAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QLCAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QLCAN_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${QLCAN_MINGW_TRIPLE}-objdump)
set(CMAKE_STRIP ${QLCAN_MINGW_TRIPLE}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${QLCAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")
