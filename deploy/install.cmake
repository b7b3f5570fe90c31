# What an installation holds, and the Debian package made from it:
#   PREFIX/bin/tally, PREFIX/bin/tally-admin
#   PREFIX/share/tally/frontend/    the default front end that `tally-admin init` lays
#   PREFIX/share/tally/schema.sql, PREFIX/share/tally/nginx.conf
#   PREFIX/lib/systemd/system/tally.service
install(TARGETS tally tally-admin RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/frontend/ DESTINATION share/tally/frontend)
install(FILES ${PROJECT_SOURCE_DIR}/schema.sql ${PROJECT_SOURCE_DIR}/deploy/nginx.conf
        DESTINATION share/tally)

# The unit names the service by its installed path, so ExecStart follows the
# prefix given at install time (the package's is /usr).
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/deploy/tally.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/tally\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/bin/tally\"
         unit \"\${unit}\")
  set(unit_path \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tally.service\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${unit_path}\")
  file(WRITE \"\$ENV{DESTDIR}\${unit_path}\" \"\${unit}\")
  file(CHMOD \"\$ENV{DESTDIR}\${unit_path}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
       WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_path}\")
")

# The build tree mirrors the installed layout (src/admin/tally-admin beside
# src/share/tally/frontend, as bin/tally-admin beside share/tally/frontend),
# so a tally-admin run from it finds the default front end the same way an
# installed one does.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/src/share/tally)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/frontend ${PROJECT_BINARY_DIR}/src/share/tally/frontend
     SYMBOLIC)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tally)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "points-tracking web service with a browser front end")
set(CPACK_PACKAGE_CONTACT "Tally developers <tally@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The shared libraries (SQLite, libsodium, ICU, libstdc++, ...) are read from
# the built binaries by dpkg-shlibdeps; adduser is for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
