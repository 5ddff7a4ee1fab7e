# Runs at install time, so the unit names the program where this install
# puts it (cmake --install --prefix may differ from the configured prefix).
# Given: NRV_UNIT_TEMPLATE, NRV_UNIT_OUTPUT, NRV_SBINDIR (relative to the
# prefix, or absolute), NRV_UNIT_DIR (empty: <prefix>/lib/systemd/system).
if(IS_ABSOLUTE "${NRV_SBINDIR}")
  set(CMAKE_INSTALL_FULL_SBINDIR "${NRV_SBINDIR}")
else()
  set(CMAKE_INSTALL_FULL_SBINDIR "${CMAKE_INSTALL_PREFIX}/${NRV_SBINDIR}")
endif()
if(NOT NRV_UNIT_DIR)
  set(NRV_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
configure_file("${NRV_UNIT_TEMPLATE}" "${NRV_UNIT_OUTPUT}" @ONLY)
file(INSTALL "${NRV_UNIT_OUTPUT}" DESTINATION "${NRV_UNIT_DIR}")
