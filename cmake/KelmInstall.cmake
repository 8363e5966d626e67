# What `cmake --install` puts in place: the programs (Kelm, UnKelm, klm with
# its links unklm and klmcat), the shared library libkelm.so.0 beside the
# static archive, the C header, a pkg-config file, a CMake package
# (find_package(Kelm) gives Kelm::kelm, the shared library, and
# Kelm::kelm_static), and the manual pages; `cpack -G DEB` (`make package`)
# wraps the same files into three Debian packages. Included at the end of
# the top CMakeLists.txt, once every target exists.

# Debian and its derivatives keep libraries in a folder per architecture
# (lib/x86_64-linux-gnu), under /usr/local as under /usr, and their linker
# and pkg-config look there. GNUInstallDirs picks that folder only when the
# build is configured for the prefix /usr, but the package is made from the
# product build, configured for /usr/local: the folder is chosen here for
# every prefix. Elsewhere, or with KELM_INSTALL_MULTIARCH off, the choice
# is GNUInstallDirs' (CMAKE_INSTALL_LIBDIR).
option(KELM_INSTALL_MULTIARCH "Install the libraries into lib/<multiarch triplet> where the system has one" ON)
if(KELM_INSTALL_MULTIARCH AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library is C++ and uses exceptions inside. The shared library names
# the C++ runtime it needs itself; a C program linked with the static
# archive and plain `cc` needs it next to it: the compiler's own link
# libraries without those every C link brings anyway (`pkg-config --static`
# gives them, and so does Kelm::kelm_static).
set(KELM_RUNTIME_LIBRARIES ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM KELM_RUNTIME_LIBRARIES c gcc gcc_s gcc_eh)
list(REMOVE_DUPLICATES KELM_RUNTIME_LIBRARIES)
set(KELM_PC_RUNTIME_LIBRARIES "")
foreach(library ${KELM_RUNTIME_LIBRARIES})
  string(APPEND KELM_PC_RUNTIME_LIBRARIES " -l${library}")
endforeach()
string(STRIP "${KELM_PC_RUNTIME_LIBRARIES}" KELM_PC_RUNTIME_LIBRARIES)
# A build without the shared library installs only the archive: then every
# link needs the runtime, not only a static one.
if(TARGET kelm_shared)
  set(KELM_PC_LIBS "-L\${libdir} -lkelm")
else()
  set(KELM_PC_LIBS "-L\${libdir} -lkelm ${KELM_PC_RUNTIME_LIBRARIES}")
endif()

# With whole-program optimisation the objects hold only the compiler's
# intermediate code, which no other compiler, and no link without the LTO
# plugin, can read. Fat objects carry machine code next to it: the programs
# still link from the intermediate code (the same binaries), and the
# installed archive links anywhere. A compiler without fat objects builds the
# library without whole-program optimisation instead.
get_target_property(KELM_LIBRARY_IPO kelm INTERPROCEDURAL_OPTIMIZATION)
if(KELM_LIBRARY_IPO)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag("-flto -ffat-lto-objects" KELM_HAS_FAT_LTO_OBJECTS)
  if(KELM_HAS_FAT_LTO_OBJECTS)
    target_compile_options(kelm PRIVATE -ffat-lto-objects)
  else()
    message(STATUS "${CMAKE_CXX_COMPILER_ID} has no fat LTO objects: the library is built without "
                   "whole-program optimisation, so that the installed archive links with any compiler")
    set_target_properties(kelm PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
  endif()
endif()

# Three parts, one Debian package each: `programs` (kelm), `runtime` (the
# shared library, libkelm0) and `development` (header, archive, the .so link,
# pkg-config and CMake files, the library's manual page: libkelm-dev).
install(TARGETS Kelm UnKelm klm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
# unklm and klmcat are klm under other names, which it reads from argument 0:
# relative links, so that the installed tree can move (and the Debian
# package holds them as they are).
foreach(link unklm klmcat)
  install(CODE "
    set(kelm_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(REMOVE \"\${kelm_bin}/${link}\")
    file(CREATE_LINK klm \"\${kelm_bin}/${link}\" SYMBOLIC)
    message(STATUS \"Installing: \${kelm_bin}/${link} -> klm\")" COMPONENT programs)
endforeach()
install(TARGETS kelm ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(TARGET kelm_shared)
  install(TARGETS kelm_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development)
endif()

# The pkg-config file finds the installation from where it lies, as the
# CMake package does: the prefix is as many folders up from its own as the
# library folder is deep, so the installed tree can move.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KELM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KELM_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KELM_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH KELM_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" KELM_PC_UP "${KELM_PC_UP}")
  set(KELM_PC_PREFIX "\${pcfiledir}/${KELM_PC_UP}")
  set(KELM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KELM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kelm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kelm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

set(KELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelm)
set(KELM_STATIC_FILE ${CMAKE_STATIC_LIBRARY_PREFIX}kelm${CMAKE_STATIC_LIBRARY_SUFFIX})
if(TARGET kelm_shared)
  set(KELM_HAS_SHARED ON)
  set(KELM_SHARED_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}kelm${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
  set(KELM_SHARED_SONAME ${CMAKE_SHARED_LIBRARY_PREFIX}kelm${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
else()
  set(KELM_HAS_SHARED OFF)
endif()
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KelmConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KelmConfig.cmake
  INSTALL_DESTINATION ${KELM_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KelmConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KelmConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KelmConfigVersion.cmake
  DESTINATION ${KELM_CMAKE_DIR} COMPONENT development)

# Manual pages go in compressed, as Debian keeps them (gzip -9n: no name or
# time in the header, so the same page gives the same bytes); without gzip
# they go in as they are. kelm_install_man(FILE SECTION COMPONENT) installs
# a finished page.
find_program(KELM_GZIP gzip)
function(kelm_install_man file section component)
  get_filename_component(name ${file} NAME)
  if(KELM_GZIP)
    set(packed ${CMAKE_CURRENT_BINARY_DIR}/man/gz/${name}.gz)
    add_custom_command(OUTPUT ${packed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man/gz
      COMMAND ${KELM_GZIP} -9n -c ${file} > ${packed}
      DEPENDS ${file} VERBATIM)
    string(MAKE_C_IDENTIFIER "kelm_man_${name}" target)
    add_custom_target(${target} ALL DEPENDS ${packed})
    set(file ${packed})
  endif()
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# The pages quote the banner, which shows what kelm_version() returns.
foreach(page Kelm UnKelm klm)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1.in ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 @ONLY)
  kelm_install_man(${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 1 programs)
endforeach()
# The other names of klm find its page.
foreach(page unklm klmcat)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 ".so man1/klm.1\n")
  kelm_install_man(${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 1 programs)
endforeach()
# The library's page, with the version of the header it describes, goes
# with the development files.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/man/kelm.3.in ${CMAKE_CURRENT_BINARY_DIR}/man/kelm.3 @ONLY)
kelm_install_man(${CMAKE_CURRENT_BINARY_DIR}/man/kelm.3 3 development)

# The Debian packages of the three parts; each has its copyright file, in
# the machine-readable format, under its own name.
set(KELM_PACKAGE_programs kelm)
set(KELM_PACKAGE_runtime libkelm${PROJECT_VERSION_MAJOR})
set(KELM_PACKAGE_development libkelm-dev)
foreach(component programs runtime development)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KELM_PACKAGE_${component}} COMPONENT ${component})
endforeach()

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# Installs into a folder of this build and builds C programs against the
# result, against the shared library and against the static one, through
# pkg-config and through find_package. Sanitizer builds are left out: their
# libraries need the sanitizer runtimes as well. The push step runs once
# tests/install/push_roundtrip.c is there.
if((KELM_BUILD_TESTS OR KELM_REQUIRE_TESTS) AND NOT KELM_SANITIZE)
  enable_testing()
  set(KELM_INSTALL_STEPS prefix pkgconfig_static find_package_static)
  if(TARGET kelm_shared)
    list(APPEND KELM_INSTALL_STEPS pkgconfig_shared find_package_shared)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/push_roundtrip.c)
      list(APPEND KELM_INSTALL_STEPS push)
    endif()
  endif()
  foreach(step ${KELM_INSTALL_STEPS})
    add_test(NAME Install.${step}
      COMMAND ${CMAKE_COMMAND} -DSTEP=${step} -DBUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
              -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/tests/install
              -DVERSION=${PROJECT_VERSION} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
              -DSONAME=${KELM_SHARED_SONAME} -DCORPUS_DIR=${KELM_SHARED_DIR}/corpus/canterbury
              -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/run.cmake)
    set_tests_properties(Install.${step} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 120)
    if(NOT step STREQUAL "prefix")
      set_tests_properties(Install.${step} PROPERTIES FIXTURES_REQUIRED kelm_installed)
    endif()
  endforeach()
  set_tests_properties(Install.prefix PROPERTIES FIXTURES_SETUP kelm_installed)
endif()

# The Debian packages, one a part: kelm (the programs and their pages),
# libkelm0 (the shared library) and libkelm-dev (what a program that uses
# the library is built with). `make package` writes the three .deb files.
set(CPACK_PACKAGE_NAME kelm)
set(CPACK_PACKAGE_VENDOR "The Kelm developers")
set(CPACK_PACKAGE_CONTACT "The Kelm developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs development)
if(TARGET kelm_shared)
  list(INSERT CPACK_COMPONENTS_ALL 1 runtime)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The maintainer scripts and control files with the modes Debian asks for
# (0644 and 0755), whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(KELM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KELM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${KELM_PACKAGE_programs})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
# Each description is its synopsis line (no summary for all three is set,
# which CPack would put in front of each), then the text in lines of less
# than 80 columns, as dpkg shows them.
string(CONCAT CPACK_DEBIAN_PROGRAMS_DESCRIPTION
  "Lossless file compressor with an adaptive context model\n"
  "Kelm compresses single files with an adaptive variable-order context\n"
  "model and a 16-bit arithmetic coder; UnKelm restores them. klm (with unklm\n"
  "and klmcat) is the everyday command line over the same format, with a\n"
  "checksum in a trailer, safe outputs and several files at once.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KELM_PACKAGE_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file tells dpkg-shlibdeps of a program linked with the library
# which package it needs; CPack adds the calls of ldconfig after install and
# removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Lossless compression library with an adaptive context model\n"
  "The shared C library of Kelm: compression with an adaptive variable-order\n"
  "context model and a 16-bit arithmetic coder, from buffer to buffer or\n"
  "through callbacks, in the format of the Kelm programs.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${KELM_PACKAGE_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(TARGET kelm_shared)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${KELM_PACKAGE_runtime} (= ${PROJECT_VERSION})")
endif()
# A program linked with the static archive needs the C++ runtime's link files.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "libstdc++-dev, pkg-config")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Lossless compression library with an adaptive context model (development)\n"
  "What a program that uses the Kelm C library is built with: the header,\n"
  "the static archive, the link to the shared library, a pkg-config file,\n"
  "a CMake package and the manual page.")
include(CPack)
