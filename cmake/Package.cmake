# The Debian package (`make package`, or `cpack -G DEB` in the build
# directory): the four programs in /usr/bin, libdrovel.so in /usr/lib where
# their run path ($ORIGIN/../lib) finds it, scripts/migrate-parallel as
# quarnelmigrate-parallel, and the README. Its Depends line is worked out by
# dpkg-shlibdeps (package dpkg-dev) from what the programs link, so it follows
# the libraries of the Debian release the package is built on.

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/migrate-parallel
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quarnelmigrate-parallel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnelmigrate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quarnelmigrate maintainers <quarnelmigrate@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copies a Quarnel account's metrics from one cluster to another")
set(CPACK_PACKAGE_DESCRIPTION
    "quarnelmigrate copies raw numeric, text and rollup data of one account between clusters; "
    "quarnelverify compares the two accounts; quarnelsim is a substitute cluster on loopback.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
