# The installed library as an outside project meets it, in three steps run by
# CTest: `prefix` installs the build into WORK_DIR/prefix and checks the
# files; `pkgconfig` builds buffer_roundtrip.c with plain `cc` and the flags
# of `pkg-config --static`; `find_package` builds the C-only project in
# consumer/ with find_package(Kelm). Each program codes real data and exits
# non-zero on any wrong byte or status. Everything is written under WORK_DIR,
# compiler temporaries included.
#   cmake -DSTEP=... -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DVERSION=... -DLIBDIR=... -P run.cmake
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

if(STEP STREQUAL "prefix")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}/tmp")
  run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  foreach(file bin/Kelm bin/UnKelm bin/klm bin/unklm bin/klmcat share/man/man1/klm.1 share/man/man1/unklm.1
               share/man/man1/klmcat.1 include/kelm.h ${LIBDIR}/libkelm.a ${LIBDIR}/pkgconfig/kelm.pc
               ${LIBDIR}/cmake/Kelm/KelmConfig.cmake ${LIBDIR}/cmake/Kelm/KelmConfigVersion.cmake
               share/man/man1/Kelm.1 share/man/man1/UnKelm.1 share/man/man3/kelm.3)
    if(NOT EXISTS "${prefix}/${file}")
      message(FATAL_ERROR "not installed: ${prefix}/${file}")
    endif()
  endforeach()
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

if(STEP STREQUAL "pkgconfig")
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
  execute_process(COMMAND "${pkg_config}" --static --cflags --libs kelm OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("cc with pkg-config flags" "${cc}" -std=c99 -pedantic -Wall -Wextra -Werror -o "${build}/buffer_roundtrip"
      "${SOURCE_DIR}/buffer_roundtrip.c" ${flags} ${link_flags})
  run_consumer("${build}/buffer_roundtrip")
elseif(STEP STREQUAL "find_package")
  run("configure the consumer project" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/consumer" -B "${build}"
      "-DCMAKE_C_COMPILER=${cc}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
  file(STRINGS "${build}/CMakeCache.txt" found REGEX "^Kelm_DIR:")
  if(NOT found STREQUAL "Kelm_DIR:PATH=${prefix}/${LIBDIR}/cmake/Kelm")
    message(FATAL_ERROR "find_package(Kelm) found another package: ${found}")
  endif()
  run("build the consumer project" "${CMAKE_COMMAND}" --build "${build}")
  run_consumer("${build}/stream_roundtrip")
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
