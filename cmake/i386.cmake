# Toolchain for the board: 32-bit x86 against Debian's i386 multiarch
# libraries. Where this machine's kernel runs i386 programs, CTest runs the
# tests directly; where it refuses them, through qemu-i386 (user-mode
# emulation). Which one is decided once per build directory by
# cmake/i386-probe.sh and kept in the cache as QUILLO_I386_RUN ("native" or
# "qemu-i386"); `./run test` prints it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)

if(NOT DEFINED QUILLO_I386_RUN)
  execute_process(COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/i386-probe.sh"
    RESULT_VARIABLE _quillo_i386_probe OUTPUT_QUIET ERROR_QUIET)
  if(_quillo_i386_probe EQUAL 0)
    set(_quillo_i386_run native)
  else()
    set(_quillo_i386_run qemu-i386)
  endif()
  set(QUILLO_I386_RUN ${_quillo_i386_run} CACHE STRING
    "How the i386 tests run: native (the kernel runs i386 programs) or qemu-i386")
endif()
if(QUILLO_I386_RUN STREQUAL "qemu-i386")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386;-L;/)
endif()
