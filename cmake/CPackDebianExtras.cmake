# Run by CPack while it stages a package: what only the Debian package carries. The DEB generator
# stages through DESTDIR, which file(INSTALL) puts before the packaging prefix.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(INSTALL "${CMAKE_CURRENT_LIST_DIR}/../doc/lintian-overrides"
       DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides"
       RENAME tagsmith)
endif()
