# Installation beside the programs (systemd unit, man pages, package documents), the Debian
# package (cpack -G DEB) and the checks of all three.
set(SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd unit is installed, relative to the installation prefix")
set(dist ${PROJECT_SOURCE_DIR}/dist)

# The unit starts the program where this build installs it.
configure_file(${dist}/morvaskelding@.service.in ${PROJECT_BINARY_DIR}/dist/morvaskelding@.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dist/morvaskelding@.service DESTINATION ${SYSTEMD_UNIT_DIR})

# Man pages, gzipped as Debian installs them (-n: no name or time stamp, so builds are reproducible).
set(man_pages)
foreach(page morvaskelding.1 quorrelby.1)
  set(page_out ${PROJECT_BINARY_DIR}/man/man1/${page})
  configure_file(${dist}/man/man1/${page}.in ${page_out} @ONLY)
  add_custom_command(OUTPUT ${page_out}.gz
    COMMAND gzip -9 -n -c ${page_out} > ${page_out}.gz
    DEPENDS ${page_out}
    COMMENT "Compressing ${page}")
  list(APPEND man_pages ${page_out}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: both programs, the unit, the man pages, copyright and changelog.
set(CPACK_PACKAGE_NAME morvaskelding)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(NOT DEFINED CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "morvaskelding maintainers <maintainers@morvaskelding.invalid>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Klipper CAN FD bridge and Duet 3 tool board firmware uploader")
# The extended description; CPack puts the summary above it and indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "morvaskelding publishes an MCU on a CAN FD bus as a serial port for the
Klipper 3D-printer host: it relays Klipper's message blocks between a
pseudo-terminal and the MCU over SocketCAN, one CAN FD frame per block.
The systemd template unit morvaskelding@.service runs one bridge per MCU.

quorrelby flashes Klipper firmware onto a Duet 3 tool board over CAN FD,
serving the board's bootloader from /opt/klipper.bin.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The architecture is this machine's, or the one scripts/build-deb cross-compiles for and names
# in CPACK_DEBIAN_PACKAGE_ARCHITECTURE; dpkg-shlibdeps finds that architecture's libraries
# through the DEB_HOST_* variables build-deb sets for it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS can-utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Maintainer scripts: systemd reloaded on install and removal, the bridges stopped and disabled
# on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${dist}/debian/postinst ${dist}/debian/prerm ${dist}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
set(changelog_gz ${PROJECT_BINARY_DIR}/dist/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9 -n -c ${dist}/debian/changelog > ${changelog_gz}
  DEPENDS ${dist}/debian/changelog)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${dist}/debian/copyright ${changelog_gz} DESTINATION ${doc_dir})
include(CPack)

# Checks of the unit, the man pages and the package; they need the host's tools, so not
# in cross builds.
if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME package.unit_file
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/pkg/unit_file.sh
            ${PROJECT_BINARY_DIR}/dist/morvaskelding@.service ${PROJECT_BINARY_DIR}/man)
  add_test(NAME package.man_pages
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/pkg/man_pages.sh ${PROJECT_BINARY_DIR}/man/man1)
  set_tests_properties(package.unit_file package.man_pages PROPERTIES LABELS unit)
  # The package is built from scratch with Debian's build flags; sanitizer builds are no package.
  if(SANITIZE STREQUAL "")
    add_test(NAME package.deb
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/pkg/deb.sh ${PROJECT_BINARY_DIR}/deb)
    set_tests_properties(package.deb PROPERTIES LABELS unit TIMEOUT 900)
  endif()
endif()
