# Cross-compiles for 64-bit Windows with Debian's mingw-w64. The posix thread model: GCC's win32
# model has no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# The target's libraries and headers, plus what scripts/build_windows.sh built for Windows (the
# environment's VEXO_WIN_DEPS, which also reaches CMake's own test builds); never the build
# machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $ENV{VEXO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CTest runs the test programs under Wine (Debian's launcher picks wine64 for a 64-bit .exe).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
