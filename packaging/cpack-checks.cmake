# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(GRADSOLVE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT GRADSOLVE_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found (install dpkg-dev): the package would lack Depends")
  endif()
endif()
