# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS). CPack gives a package
# that holds a shared library in /usr/lib postinst and postrm scripts that call ldconfig; Debian
# runs ldconfig through the package's trigger instead (packaging/triggers), so the scripts are
# taken out again and the package rebuilt with what else it held.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^libgradsolve0_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
