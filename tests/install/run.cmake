# The installed library as an outside project meets it, in steps run by
# CTest: `prefix` installs the build, moves the installed tree to
# WORK_DIR/prefix (the pkg-config file and the CMake package find it from
# where they lie) and checks the files; `pkgconfig_static` and
# `pkgconfig_shared` build buffer_roundtrip.c with plain `cc` and the flags
# of `pkg-config --static` (a static link) or of `pkg-config`;
# `find_package_static` and `find_package_shared` build the C-only project in
# consumer/ with find_package(Kelm) and the target Kelm::kelm_static or
# Kelm::kelm; `push` builds push_roundtrip.c against the shared library as
# `pkgconfig_shared` does and runs it as
#   push_roundtrip INSTALLED_KELM WORK_DIR FILE...
# with the Canterbury files (CORPUS_DIR), whose output it compares with that
# of the installed Kelm. Each program
# codes real data and exits non-zero on any wrong byte or status, and each
# is checked to load the shared library it was linked with from the prefix,
# or none. Everything is written under WORK_DIR, compiler temporaries
# included.
#   cmake -DSTEP=... -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DVERSION=... -DLIBDIR=...
#         -DSONAME=... -DCORPUS_DIR=... -P run.cmake
cmake_minimum_required(VERSION 3.25)

set(prefix "${WORK_DIR}/prefix")
set(ENV{TMPDIR} "${WORK_DIR}/tmp")

function(skip reason)
  message("[  SKIPPED ] ${reason}")
endfunction()

# Runs a command; stops the test with its output when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${what} failed (${status}):\n${ARGN}\n${out}${err}")
  endif()
  message(STATUS "${what}: ok\n${out}${err}")
endfunction()

# The consumer programs take the version the package claims and check that
# the library reports the same one.
function(run_consumer program)
  run("${program}" "${program}" "${VERSION}")
endfunction()

# A program linked with the shared library names its soname and loads it
# from the prefix; one linked with the archive names no libkelm at all.
function(check_loads program kind)
  execute_process(COMMAND readelf -d "${program}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    skip("readelf could not read ${program}: the library it loads is not checked")
    return()
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*libkelm[^\n]*" needed "${dynamic}")
  if(kind STREQUAL "static")
    if(needed)
      message(FATAL_ERROR "${program}, linked with the archive, needs a shared libkelm:\n${needed}")
    endif()
    return()
  endif()
  if(NOT needed MATCHES "\\[${SONAME}\\]")
    message(FATAL_ERROR "${program} does not need ${SONAME}:\n${dynamic}")
  endif()
  execute_process(COMMAND ldd "${program}" OUTPUT_VARIABLE loads RESULT_VARIABLE status)
  if(NOT status STREQUAL "0" OR NOT loads MATCHES "${SONAME} => ${prefix}/${LIBDIR}/${SONAME} ")
    message(FATAL_ERROR "${program} does not load ${SONAME} from ${prefix}/${LIBDIR}:\n${loads}")
  endif()
  message(STATUS "${program} loads ${prefix}/${LIBDIR}/${SONAME}")
endfunction()

if(STEP STREQUAL "prefix")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}/tmp")
  run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/staging")
  file(RENAME "${WORK_DIR}/staging" "${prefix}")
  set(pages share/man/man1/Kelm.1 share/man/man1/UnKelm.1 share/man/man1/klm.1 share/man/man1/unklm.1
            share/man/man1/klmcat.1 share/man/man3/kelm.3)
  if(EXISTS "${prefix}/share/man/man1/klm.1.gz")
    list(TRANSFORM pages APPEND .gz)
  endif()
  set(shared "")
  if(SONAME)
    set(shared ${LIBDIR}/libkelm.so ${LIBDIR}/${SONAME} ${LIBDIR}/libkelm.so.${VERSION})
  endif()
  foreach(file bin/Kelm bin/UnKelm bin/klm bin/unklm bin/klmcat ${pages} include/kelm.h ${LIBDIR}/libkelm.a ${shared}
               ${LIBDIR}/pkgconfig/kelm.pc ${LIBDIR}/cmake/Kelm/KelmConfig.cmake
               ${LIBDIR}/cmake/Kelm/KelmConfigVersion.cmake)
    if(NOT EXISTS "${prefix}/${file}")
      message(FATAL_ERROR "not installed: ${prefix}/${file}")
    endif()
  endforeach()
  # Nothing installed names the folder it was installed into.
  file(READ "${prefix}/${LIBDIR}/pkgconfig/kelm.pc" pc)
  if(pc MATCHES "${WORK_DIR}")
    message(FATAL_ERROR "kelm.pc names the folder it was installed into:\n${pc}")
  endif()
  # The installed programs run from the prefix: the usage exits with 0.
  foreach(program Kelm UnKelm)
    execute_process(COMMAND "${prefix}/bin/${program}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status STREQUAL "0" OR NOT out MATCHES "Usage: ${program} <infile> <outfile>"
       OR NOT err MATCHES "^${program} version ${VERSION} ")
      message(FATAL_ERROR "installed ${program}: status ${status}\n${out}${err}")
    endif()
  endforeach()
  # klm and its links: a round trip of the installed header through the
  # three names.
  set(sample "${WORK_DIR}/tmp/sample")
  file(COPY_FILE "${prefix}/include/kelm.h" "${sample}")
  foreach(step "klm;${sample}" "unklm;-f;${sample}.klm")
    list(POP_FRONT step program)
    execute_process(COMMAND "${prefix}/bin/${program}" ${step} RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status STREQUAL "0")
      message(FATAL_ERROR "installed ${program}: status ${status}\n${err}")
    endif()
  endforeach()
  execute_process(COMMAND "${prefix}/bin/klmcat" "${sample}.klm" RESULT_VARIABLE status OUTPUT_VARIABLE restored)
  file(READ "${prefix}/include/kelm.h" original)
  if(NOT status STREQUAL "0" OR NOT restored STREQUAL original)
    message(FATAL_ERROR "installed klmcat: status ${status}, not the original bytes")
  endif()
  execute_process(COMMAND "${prefix}/bin/klm" --version RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT out STREQUAL "klm (Kelm) ${VERSION} Beta\n")
    message(FATAL_ERROR "installed klm --version: ${out}")
  endif()
  return()
endif()

if(NOT EXISTS "${prefix}/include/kelm.h")
  message(FATAL_ERROR "nothing installed in ${prefix}: run the test Install.prefix first")
endif()
set(build "${WORK_DIR}/${STEP}")
file(REMOVE_RECURSE "${build}")
file(MAKE_DIRECTORY "${build}")

find_program(cc NAMES cc gcc clang NO_CACHE)
if(NOT cc)
  skip("no C compiler (cc) on PATH: the installed library cannot be tried from C")
  return()
endif()
# GCC links objects that hold only intermediate code through its LTO plugin,
# which would hide an archive that other compilers and plain linkers cannot
# read: the links here go without the plugin.
set(link_flags "")
execute_process(COMMAND "${cc}" -v ERROR_VARIABLE cc_about OUTPUT_QUIET)
if(cc_about MATCHES "gcc version")
  set(link_flags -fno-use-linker-plugin)
endif()

if(STEP MATCHES "^pkgconfig_(static|shared)$|^push$")
  set(kind ${CMAKE_MATCH_1})
  if(STEP STREQUAL "push")
    set(kind shared)
  endif()
  find_program(pkg_config NAMES pkg-config pkgconf NO_CACHE)
  if(NOT pkg_config)
    skip("pkg-config not found: the installed kelm.pc cannot be tried (Debian and Ubuntu: apt-get install pkg-config)")
    return()
  endif()
  # Only this prefix: a copy installed elsewhere on the machine must not answer.
  set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND "${pkg_config}" --modversion kelm OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status STREQUAL "0" OR NOT version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config --modversion kelm gave '${version}' (status ${status}), not ${VERSION}")
  endif()
  if(kind STREQUAL "static")
    # pkg-config --static is for a static link: with the archive beside the
    # shared library, only that makes the linker take the archive.
    execute_process(COMMAND "${pkg_config}" --static --cflags --libs kelm OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(PREPEND flags -static)
  else()
    # The shared library names the C++ runtime itself: plain cc and the
    # flags without --static link it, and the rpath finds it at run time.
    execute_process(COMMAND "${pkg_config}" --cflags --libs kelm OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND "${pkg_config}" --variable=libdir kelm OUTPUT_VARIABLE libdir
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    get_filename_component(libdir "${libdir}" REALPATH)
    list(APPEND flags "-Wl,-rpath,${libdir}")
  endif()
  if(STEP STREQUAL "push")
    set(program push_roundtrip)
  else()
    set(program buffer_roundtrip)
  endif()
  run("cc with pkg-config flags" "${cc}" -std=c99 -pedantic -Wall -Wextra -Werror -o "${build}/${program}"
      "${SOURCE_DIR}/${program}.c" ${flags} ${link_flags})
  check_loads("${build}/${program}" ${kind})
  if(STEP STREQUAL "push")
    # The push calls in pieces of every size give the bytes of the installed
    # Kelm, and restore the files.
    file(GLOB files "${CORPUS_DIR}/*")
    if(NOT files)
      skip("no Canterbury files in ${CORPUS_DIR}")
      return()
    endif()
    run("${build}/${program}" "${build}/${program}" "${prefix}/bin/Kelm" "${build}" ${files})
  else()
    run_consumer("${build}/${program}")
  endif()
elseif(STEP MATCHES "^find_package_(static|shared)$")
  set(kind ${CMAKE_MATCH_1})
  if(kind STREQUAL "static")
    set(target Kelm::kelm_static)
  else()
    set(target Kelm::kelm)
  endif()
  run("configure the consumer project" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/consumer" -B "${build}"
      "-DCMAKE_C_COMPILER=${cc}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
      "-DKELM_TARGET=${target}")
  file(STRINGS "${build}/CMakeCache.txt" found REGEX "^Kelm_DIR:")
  if(NOT found STREQUAL "Kelm_DIR:PATH=${prefix}/${LIBDIR}/cmake/Kelm")
    message(FATAL_ERROR "find_package(Kelm) found another package: ${found}")
  endif()
  run("build the consumer project" "${CMAKE_COMMAND}" --build "${build}")
  check_loads("${build}/stream_roundtrip" ${kind})
  run_consumer("${build}/stream_roundtrip")
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
