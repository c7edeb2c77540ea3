# The hardening every build of the daemon and its tools gets, the flags
# Debian builds its own daemons with: stack protector, full RELRO with
# immediate binding (the GOT is read-only before main runs), and fortified
# libc calls where the optimiser can see buffer sizes. 32-bit builds also
# get 64-bit file offsets, so a large wave file or directory entry never
# fails with EOVERFLOW on the board.
#
# Fortify needs optimisation (glibc warns, and -Werror stops, without it)
# and would only hide faults from the sanitizers, so the Debug and sanitizer
# builds go without it.
add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now)

if(NOT QUILLO_SANITIZE AND NOT QUILLO_TSAN
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _LARGEFILE_SOURCE)
endif()

# Reproducible builds: the source and build folders are mapped to "." in
# debug information, __FILE__ and assertion texts, so two builds of one
# commit in different folders give the same bytes (the build ID, computed
# over the unstripped file, included). The build folder is named last: it
# may lie inside the source folder, and the last matching map wins.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
                    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
# A compiler cache with a base folder hands the compiler paths relative to
# the object's folder, which no prefix map catches and which differ with
# the build folder's depth: a package build runs the cache without one.
if(QUILLO_SYSTEM_FILES)
  foreach(_lang C CXX)
    if(CMAKE_${_lang}_COMPILER_LAUNCHER MATCHES "ccache")
      set(CMAKE_${_lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env --unset=CCACHE_BASEDIR
          ${CMAKE_${_lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()
