# Cross build for Windows x86-64 with Debian's mingw-w64 (POSIX thread model,
# so std::thread and std::mutex work). Everything is linked statically: the
# programs run on a bare Windows or under Wine without any extra DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Header-only dependencies (nlohmann/json, CLI11) come from the host's
# /usr/include; libraries must be the target's own.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# No link time in the PE header: a rebuild of one commit gives the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")

# Test programs run under Wine: ctest and gtest_discover_tests prefix every
# command with the emulator. Debian's wine64 package installs the loader
# outside PATH unless the "wine" wrapper package is present too. Every start
# goes through the launcher scripts/wine-run.py, which starts a program again
# when Wine failed before the program ran (and only then).
find_program(QEL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
# The system's own interpreter first: a version manager's shim in front of
# it costs a few tenths of a second per start, and ctest makes hundreds.
find_program(QEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QEL_PYTHON NAMES python3 NO_CMAKE_FIND_ROOT_PATH)
if(QEL_WINE AND QEL_PYTHON)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QEL_PYTHON};${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.py;${QEL_WINE}")
endif()
