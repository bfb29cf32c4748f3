# Install rules, the Debian package (CPack) and the operations tests.
#
# Included last from the top-level CMakeLists.txt, so that every executable
# target (brimvale-knock among them) already exists when it is looked up here.
#
# Nothing is installed under /etc: the configuration holds the PSKs and belongs
# to the operator. The package's postinst creates /etc/brimvale-nftables and
# seeds it from the example only when no configuration exists.

include(GNUInstallDirs)

# A relative value is taken below the install prefix at install time, so
# `cmake --install --prefix DIR`, DESTDIR and CPack all put the unit beside the
# rest; an absolute value (say /lib/systemd/system for a /usr/local build) is
# used as it is.
set(BRIMVALE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit is installed (relative: below the install prefix)")
option(BRIMVALE_GZIP_MANPAGES "Install the manual pages gzip-compressed" ON)

set(_bv_doc ${PROJECT_SOURCE_DIR}/doc)
set(_bv_examples ${PROJECT_SOURCE_DIR}/examples)
set(_bv_debian ${PROJECT_SOURCE_DIR}/dist/debian)

# The manual pages carry the version and the release's date. The date is the
# one of the Debian changelog's top entry (its trailer line, RFC 5322 form),
# so that a release sets it in one place.
file(STRINGS ${_bv_debian}/changelog _bv_trailer REGEX "^ -- .*  [A-Z][a-z][a-z], " LIMIT_COUNT 1)
if(_bv_trailer MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  set(_bv_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND _bv_months ${CMAKE_MATCH_2} _bv_month)
  math(EXPR _bv_month "${_bv_month} + 1")
  string(LENGTH "${CMAKE_MATCH_1}" _bv_day_digits)
  set(_bv_day ${CMAKE_MATCH_1})
  if(_bv_day_digits EQUAL 1)
    set(_bv_day 0${_bv_day})
  endif()
  if(_bv_month LESS 10)
    set(_bv_month 0${_bv_month})
  endif()
  set(BRIMVALE_RELEASE_DATE ${CMAKE_MATCH_3}-${_bv_month}-${_bv_day})
else()
  message(FATAL_ERROR "dist/debian/changelog: no dated trailer line in its top entry")
endif()

set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_bv_debian}/changelog)

# The configuration page's table of keys is printed, at build time, from the
# table of fields the reader reads by (brimvale-config-fields): the marker
# line @CONFIG_FIELDS@ survives configure_file and is filled afterwards.
include(${PROJECT_SOURCE_DIR}/cmake/fill_fields.cmake)
set(CONFIG_FIELDS "@CONFIG_FIELDS@")

configure_file(${_bv_doc}/brimvale-nftables.8.in ${PROJECT_BINARY_DIR}/doc/brimvale-nftables.8 @ONLY)
configure_file(${_bv_doc}/brimvale-nftables.yaml.5.in
               ${PROJECT_BINARY_DIR}/doc/brimvale-nftables.yaml.5.fields @ONLY)
brimvale_fill_fields_page(${PROJECT_BINARY_DIR}/doc/brimvale-nftables.yaml.5.fields
                          ${PROJECT_BINARY_DIR}/doc/brimvale-nftables.yaml.5)
add_custom_target(brimvale_config_page ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/brimvale-nftables.yaml.5)
configure_file(${_bv_doc}/brimvale-knock.1.in ${PROJECT_BINARY_DIR}/doc/brimvale-knock.1 @ONLY)
set(_bv_knock_manpage ${PROJECT_BINARY_DIR}/doc/brimvale-knock.1)
set(_bv_example_config ${_bv_examples}/config.yaml)

# The knock manual and the example configuration are written in parallel with
# this file; re-run the configuration when either folder gains a file, so that
# the EXISTS tests below see them without a manual `cmake` run.
foreach(_bv_dir ${_bv_doc} ${_bv_examples})
  if(IS_DIRECTORY ${_bv_dir})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bv_dir})
  endif()
endforeach()

# --- Executables -------------------------------------------------------------

install(TARGETS brimvale-nftables RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET brimvale-knock)
  install(TARGETS brimvale-knock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# --- Manual pages ------------------------------------------------------------

set(_bv_manpages ${PROJECT_BINARY_DIR}/doc/brimvale-nftables.8
                 ${PROJECT_BINARY_DIR}/doc/brimvale-nftables.yaml.5)
if(EXISTS ${_bv_knock_manpage})
  list(APPEND _bv_manpages ${_bv_knock_manpage})
endif()

find_program(BRIMVALE_GZIP gzip)
foreach(_bv_page ${_bv_manpages})
  get_filename_component(_bv_name ${_bv_page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _bv_section ${_bv_name})
  if(BRIMVALE_GZIP_MANPAGES AND BRIMVALE_GZIP)
    # -n keeps the name and time stamp out of the archive: the package is then
    # byte-for-byte reproducible.
    set(_bv_gz ${PROJECT_BINARY_DIR}/man/${_bv_name}.gz)
    add_custom_command(
      OUTPUT ${_bv_gz}
      COMMAND ${CMAKE_COMMAND} -E copy ${_bv_page} ${PROJECT_BINARY_DIR}/man/${_bv_name}
      COMMAND ${BRIMVALE_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${_bv_name}
      DEPENDS ${_bv_page}
      COMMENT "Compressing manual page ${_bv_name}"
      VERBATIM)
    list(APPEND _bv_gz_pages ${_bv_gz})
    install(FILES ${_bv_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_bv_section})
  else()
    install(FILES ${_bv_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_bv_section})
  endif()
endforeach()
if(_bv_gz_pages)
  add_custom_target(brimvale_manpages ALL DEPENDS ${_bv_gz_pages})
endif()

# --- Documentation and example configuration -----------------------------------

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${_bv_example_config})
  install(FILES ${_bv_example_config} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The postinst seeds /etc/brimvale-nftables/config.yaml from this copy:
  # dpkg may be set to leave out /usr/share/doc.
  install(FILES ${_bv_example_config} DESTINATION ${CMAKE_INSTALL_DATADIR}/brimvale-nftables)
endif()

# The fleet's examples: Prometheus alert rules with their unit test, and a
# fail2ban filter for the records. Copies to take, never read from here.
install(FILES ${PROJECT_SOURCE_DIR}/doc/examples/brimvale-alerts.yml
              ${PROJECT_SOURCE_DIR}/doc/examples/brimvale-alerts.test.yml
              ${PROJECT_SOURCE_DIR}/dist/fail2ban/brimvale-nftables.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# --- Licence, copyright and changelog ------------------------------------------

install(FILES ${_bv_debian}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package is native (its version has no Debian revision), so its Debian
# changelog is installed as changelog.gz. Its top entry names the version.
file(STRINGS ${_bv_debian}/changelog _bv_changelog_top LIMIT_COUNT 1)
if(NOT _bv_changelog_top MATCHES "^brimvale-nftables \\(${PROJECT_VERSION}\\) ")
  message(WARNING "dist/debian/changelog does not begin with an entry for ${PROJECT_VERSION}: "
                  "${_bv_changelog_top}")
endif()
if(BRIMVALE_GZIP)
  set(_bv_changelog_gz ${PROJECT_BINARY_DIR}/dist/changelog.gz)
  add_custom_command(
    OUTPUT ${_bv_changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/dist
    COMMAND ${BRIMVALE_GZIP} -9n -c ${_bv_debian}/changelog > ${_bv_changelog_gz}
    DEPENDS ${_bv_debian}/changelog
    COMMENT "Compressing the Debian changelog")
  add_custom_target(brimvale_changelog ALL DEPENDS ${_bv_changelog_gz})
  install(FILES ${_bv_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${_bv_debian}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# --- systemd unit --------------------------------------------------------------

# The units (the daemon's, and the metrics writer with its timer) name
# /usr/sbin/brimvale-nftables, the packaged location; the path is rewritten for the prefix that is actually installed to, which is only
# known at install time (`cmake --install --prefix`, CPack).
install(CODE "
  set(BRIMVALE_UNIT_SOURCES
    \"${PROJECT_SOURCE_DIR}/dist/brimvale-nftables.service\"
    \"${PROJECT_SOURCE_DIR}/dist/brimvale-nftables-metrics.service\"
    \"${PROJECT_SOURCE_DIR}/dist/brimvale-nftables-metrics.timer\")
  set(BRIMVALE_UNIT_STAGING \"${PROJECT_BINARY_DIR}/dist\")
  set(BRIMVALE_UNIT_DIR \"${BRIMVALE_SYSTEMD_UNIT_DIR}\")
  set(BRIMVALE_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install-unit.cmake\")
")

# --- Debian package --------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimvale-nftables)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "brimvale-nftables developers <brimvale-nftables@lists.brimvale.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "TCP sequence-number port knocking for nftables")
set(CPACK_PACKAGE_DESCRIPTION
"brimvale-nftables hides TCP ports behind knocking carried in the TCP sequence
number of the connection's own SYN. The daemon keeps its own nftables table
and publishes, at every period boundary, the knock values derived from a
pre-shared key, the port and the time; the kernel admits each value once.
brimvale-knock opens knocked connections.")
# The package names the binary and the unit's paths below /usr; the staging
# tree keeps that prefix (DESTDIR), which the unit's path rewriting relies on.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the exact runtime packages (libnftables1, libssl3, ...)
# from the linked shared objects.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts use deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
# setcap for brimvale-knock; nft to look at the daemon's table.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, nftables")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/dist/debian/postinst
  ${PROJECT_SOURCE_DIR}/dist/debian/prerm
  ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# --- Tests ---------------------------------------------------------------------

if(BRIMVALE_TESTS)
  add_subdirectory(tests/ops)
endif()
