# What `cmake --install` puts where, and the packages that cpack makes from it:
# on Linux a Debian package (the program, its man page, the copyright file),
# from the Windows build a .zip (reljoin.exe, README and LICENSE side by side).

set(RELJOIN_MAINTAINER "the reljoin developers <reljoin@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The .deb's program is built with the flags Debian builds its own packages
# with, every hardening feature on (fortified string and memory calls, stack
# protector, read-only relocations bound at start): what dpkg-buildflags says,
# less its optimisation level and debug info, so that the package runs the
# code the benchmarks measure (-O3) and CPack strips nothing it did not need.
option(RELJOIN_DEB_BUILD_FLAGS "Build with dpkg-buildflags' hardening flags (the deb preset)" OFF)
if(RELJOIN_DEB_BUILD_FLAGS AND NOT WIN32)
  find_program(RELJOIN_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  function(reljoin_deb_flags variable out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${RELJOIN_DPKG_BUILDFLAGS} --get ${variable}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-O[0-9sgz]?|-g[0-9]?|-ffile-prefix-map=.*)$")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  reljoin_deb_flags(CPPFLAGS deb_cppflags)
  reljoin_deb_flags(CXXFLAGS deb_cxxflags)
  reljoin_deb_flags(LDFLAGS deb_ldflags)
  message(STATUS "Debian build flags: ${deb_cppflags} ${deb_cxxflags}; link: ${deb_ldflags}")
  foreach(target reljoin_core reljoin)
    target_compile_options(${target} PRIVATE ${deb_cppflags} ${deb_cxxflags})
  endforeach()
  target_link_options(reljoin PRIVATE ${deb_ldflags})
endif()

if(WIN32)
  # A zip a Windows user unpacks anywhere: no bin/ or share/ folders.
  install(TARGETS reljoin RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
else()
  include(GNUInstallDirs)
  install(TARGETS reljoin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The man page gets the version of this build. The man page and the change
  # logs are gzipped, as on Debian; -n keeps the name and time out of the .gz,
  # so two builds of one source give the same bytes.
  configure_file(${PROJECT_SOURCE_DIR}/doc/reljoin.1.in reljoin.1 @ONLY)
  find_program(RELJOIN_GZIP gzip REQUIRED)
  function(reljoin_gzip source name)
    add_custom_command(
      OUTPUT ${name}.gz
      COMMAND ${RELJOIN_GZIP} -9 -n -c ${source} > ${name}.gz
      DEPENDS ${source}
      COMMENT "Compressing ${name}")
  endfunction()
  reljoin_gzip(${CMAKE_CURRENT_BINARY_DIR}/reljoin.1 reljoin.1)
  reljoin_gzip(${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog)
  # The package's own change log, in Debian's format: one entry for the
  # version this build makes (the date honours SOURCE_DATE_EPOCH).
  string(TIMESTAMP packaged "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian
       "reljoin (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
       "  * Version ${PROJECT_VERSION}; see changelog.gz.\n\n"
       " -- ${RELJOIN_MAINTAINER}  ${packaged}\n")
  reljoin_gzip(${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian changelog.Debian)
  add_custom_target(reljoin_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/reljoin.1.gz
                                             ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
                                             ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/reljoin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # Debian's copyright file, machine-readable, with LICENSE's permission text
  # as the Expat license (Debian's name for this MIT license).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(FIND "${license}" "Permission is hereby granted" start)
  string(SUBSTRING "${license}" ${start} -1 license)
  string(STRIP "${license}" license)
  string(REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " license "${license}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: reljoin\n\n"
       "Files: *\n"
       "Copyright: 2026 the reljoin developers\n"
       "License: Expat\n"
       " ${license}\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
                ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME reljoin)
set(CPACK_PACKAGE_VENDOR "the reljoin developers")
set(CPACK_PACKAGE_CONTACT "${RELJOIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "natural join of the relations in a plain-text file")
# The extended description, as dpkg shows it: lines of at most 72 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "reljoin reads a text file of named relations (a header line of column\n"
  "names, then rows of comma-separated values) and join lines, joins the\n"
  "listed relations from left to right on their shared column names, and\n"
  "writes a copy of the file followed by the joined relation.\n"
  "The output file is replaced atomically: on any failure it keeps what it\n"
  "held.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME reljoin-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # reljoin_1.3.2-1_amd64.deb
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: computed by dpkg-shlibdeps from the libraries the binary links.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
