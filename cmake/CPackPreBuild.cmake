# Run by CPack after it has staged a package's files, before it packs them. The .deb is staged
# through DESTDIR, which file(INSTALL) puts before the packaging prefix.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(INSTALL "${CPACK_TAGSMITH_SOURCE_DIR}/doc/lintian-overrides"
       DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides" RENAME tagsmith)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  file(INSTALL "${CPACK_TAGSMITH_SOURCE_DIR}/doc/INSTALL.txt" DESTINATION "${CPACK_TEMPORARY_DIRECTORY}")
endif()
