# What `cmake --install` puts in place: the programs (Kelm, UnKelm, klm with
# its links unklm and klmcat), the static library
# with its C header, a pkg-config file, a CMake package (find_package(Kelm)
# gives Kelm::kelm), and the manual pages; `cpack -G DEB` (`make package`)
# wraps the same files into a Debian package. Included at the end of the top
# CMakeLists.txt, once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library is C++ and uses exceptions inside, so a C program linked with
# plain `cc` needs the C++ runtime next to it: the compiler's own link
# libraries without those every C link brings anyway. Only the static archive
# is installed, so every link needs them, not only `pkg-config --static`.
set(KELM_RUNTIME_LIBRARIES ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM KELM_RUNTIME_LIBRARIES c gcc gcc_s gcc_eh)
list(REMOVE_DUPLICATES KELM_RUNTIME_LIBRARIES)
set(KELM_PC_RUNTIME_LIBRARIES "")
foreach(library ${KELM_RUNTIME_LIBRARIES})
  string(APPEND KELM_PC_RUNTIME_LIBRARIES " -l${library}")
endforeach()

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

install(TARGETS Kelm UnKelm klm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# unklm and klmcat are klm under other names, which it reads from argument 0:
# relative links, so that the installed tree can move (and the Debian
# package holds them as they are).
foreach(link unklm klmcat)
  install(CODE "
    set(kelm_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(REMOVE \"\${kelm_bin}/${link}\")
    file(CREATE_LINK klm \"\${kelm_bin}/${link}\" SYMBOLIC)
    message(STATUS \"Installing: \${kelm_bin}/${link} -> klm\")")
endforeach()
install(TARGETS kelm ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The pkg-config file names the prefix it is installed under, known only at
# install time (`cmake --install --prefix`, or /usr in the Debian package);
# the CMake package finds the installation from where it lies.
set(KELM_PC_PREFIX "@KELM_INSTALL_PREFIX@")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/kelm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kelm.pc.in @ONLY)
install(CODE "
  file(READ \"${CMAKE_CURRENT_BINARY_DIR}/kelm.pc.in\" kelm_pc)
  string(REPLACE \"@KELM_INSTALL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" kelm_pc \"\${kelm_pc}\")
  file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/kelm.pc\" \"\${kelm_pc}\")")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(KELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelm)
set(KELM_LIBRARY_FILE ${CMAKE_STATIC_LIBRARY_PREFIX}kelm${CMAKE_STATIC_LIBRARY_SUFFIX})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KelmConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KelmConfig.cmake
  INSTALL_DESTINATION ${KELM_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KelmConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KelmConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KelmConfigVersion.cmake
  DESTINATION ${KELM_CMAKE_DIR})

# The pages quote the banner, which shows what kelm_version() returns.
foreach(page Kelm UnKelm klm)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1.in ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The library's page, with the version of the header it describes.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/man/kelm.3.in ${CMAKE_CURRENT_BINARY_DIR}/man/kelm.3 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/kelm.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
# The other names of klm find its page.
foreach(page unklm klmcat)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 ".so man1/klm.1\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# Installs into a folder of this build and builds two C programs against the
# result, one through pkg-config and one through find_package. Sanitizer
# builds are left out: their archive needs the sanitizer runtimes as well.
if((KELM_BUILD_TESTS OR KELM_REQUIRE_TESTS) AND NOT KELM_SANITIZE)
  enable_testing()
  foreach(step prefix pkgconfig find_package)
    add_test(NAME Install.${step}
      COMMAND ${CMAKE_COMMAND} -DSTEP=${step} -DBUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}
              -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
              -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/tests/install
              -DVERSION=${PROJECT_VERSION} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/run.cmake)
    set_tests_properties(Install.${step} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT 120)
  endforeach()
  set_tests_properties(Install.prefix PROPERTIES FIXTURES_SETUP kelm_installed)
  set_tests_properties(Install.pkgconfig Install.find_package PROPERTIES FIXTURES_REQUIRED kelm_installed)
endif()

# The Debian package of the programs, the library, the header and the pages.
set(CPACK_PACKAGE_NAME kelm)
set(CPACK_PACKAGE_VENDOR "The Kelm developers")
set(CPACK_PACKAGE_CONTACT "The Kelm developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lossless file compressor with an adaptive context model")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Kelm compresses single files with an adaptive variable-order context model and a 16-bit arithmetic coder; "
  "UnKelm restores them. klm (with unklm and klmcat) is the everyday command line over the same format, with "
  "a checksum in a trailer, safe outputs and several files at once. The package also holds the static C library, its header, a pkg-config file and a "
  "CMake package.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Programs that link the library need the C++ runtime's link files.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libstdc++-dev, pkg-config")
find_program(KELM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KELM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
