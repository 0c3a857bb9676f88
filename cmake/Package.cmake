# The Debian package (`make package`, or `cpack -G DEB` in the build
# directory): the four programs in /usr/bin, libdrovel.so in a directory of
# the package's own where their run path finds it (QUARNEL_PRIVATE_LIBDIR),
# scripts/migrate-parallel as quarnelmigrate-parallel, their manual pages and
# bash completion with the pages of docs/ (docs/CMakeLists.txt), the README,
# the changelog, the copyright file and lintian's overrides (cmake/debian/). Its Depends line is worked
# out by dpkg-shlibdeps (package dpkg-dev) from what the programs link, so it
# follows the libraries of the Debian release the package is built on.
# tests/deploy/package_test.sh checks it with lintian.

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/migrate-parallel
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quarnelmigrate-parallel)
# Each tag lintian is told to let through says why.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quarnelmigrate)

# The changelog's latest entry names the version being built: a new version
# needs its entry first. Debian wants it compressed, without a time stamp in
# the gzip header, so the same tree gives the same package.
set(QUARNEL_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUARNEL_CHANGELOG})
file(STRINGS ${QUARNEL_CHANGELOG} QUARNEL_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QUARNEL_CHANGELOG_TOP MATCHES "^quarnelmigrate \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the latest entry is not version ${PROJECT_VERSION}: "
                      "${QUARNEL_CHANGELOG_TOP}")
endif()
find_program(GZIP_EXECUTABLE gzip REQUIRED)
execute_process(COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${QUARNEL_CHANGELOG}
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnelmigrate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quarnelmigrate maintainers <quarnelmigrate@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copies a Quarnel account's metrics from one cluster to another")
# Lines of at most 80 characters, as Debian's tools show them (one string:
# a CMake list would put its semicolons into the text).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "quarnelmigrate copies the raw numeric, text and rollup data of one account"
       "from a source Quarnel cluster to a destination cluster over HTTP, in shares"
       "that several processes or machines run side by side, resuming from a"
       "checkpoint after an interruption. quarnelverify compares the two accounts"
       "metric by metric; quarnelmigrate-parallel runs the shares on one machine;"
       "quarnelsim is a substitute cluster on loopback for trying it out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
