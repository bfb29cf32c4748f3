# Runs at install time (install(CODE) in packaging.cmake): writes the systemd
# units with the daemon's path below the prefix being installed to.
#
# In: BRIMVALE_UNIT_SOURCES (a list), BRIMVALE_UNIT_STAGING, BRIMVALE_UNIT_DIR,
#     BRIMVALE_SBINDIR, and CMAKE_INSTALL_PREFIX as set for this install.

if(IS_ABSOLUTE "${BRIMVALE_SBINDIR}")
  set(_sbindir "${BRIMVALE_SBINDIR}")
else()
  set(_sbindir "${CMAKE_INSTALL_PREFIX}/${BRIMVALE_SBINDIR}")
endif()
if(IS_ABSOLUTE "${BRIMVALE_UNIT_DIR}")
  set(_unitdir "${BRIMVALE_UNIT_DIR}")
else()
  set(_unitdir "${CMAKE_INSTALL_PREFIX}/${BRIMVALE_UNIT_DIR}")
endif()

# One staging folder per destination: two installs of the same build to
# different places (a package build and a test install) may run at once.
string(MD5 _key "$ENV{DESTDIR}|${_unitdir}|${_sbindir}")
foreach(_source IN LISTS BRIMVALE_UNIT_SOURCES)
  file(READ "${_source}" _unit)
  string(REPLACE "/usr/sbin/brimvale-nftables" "${_sbindir}/brimvale-nftables" _unit "${_unit}")
  get_filename_component(_name "${_source}" NAME)
  set(_staged "${BRIMVALE_UNIT_STAGING}/unit-${_key}/${_name}")
  file(WRITE "${_staged}" "${_unit}")

  # file(INSTALL) applies DESTDIR and records the file in the install manifest.
  file(INSTALL DESTINATION "${_unitdir}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${_staged}")
endforeach()
