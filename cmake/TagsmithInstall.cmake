# Installation: the executable, the man page, the documentation and a CMake package that gives
# the imported executable Tagsmith::tagsmith and the function tagsmith_stamp().
set(CMAKE_INSTALL_DOCDIR share/doc/tagsmith CACHE PATH "Documentation directory")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
install(TARGETS tagsmith EXPORT TagsmithTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(TAGSMITH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tagsmith)
install(EXPORT TagsmithTargets NAMESPACE Tagsmith:: DESTINATION ${TAGSMITH_CMAKE_DIR})
configure_package_config_file(cmake/TagsmithConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TagsmithConfig.cmake INSTALL_DESTINATION ${TAGSMITH_CMAKE_DIR})
# A build tool runs on the build machine, whatever the target: any architecture may use it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TagsmithConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TagsmithConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TagsmithConfigVersion.cmake cmake/TagsmithStamp.cmake
              cmake/TagsmithStampRun.cmake
        DESTINATION ${TAGSMITH_CMAKE_DIR})
# The version is written once, in project(): the man page and the changelog take it from there.
configure_file(doc/tagsmith.1.in tagsmith.1 @ONLY)
configure_file(doc/changelog.in changelog @ONLY)
if(UNIX)
  # Man pages, changelogs and long documents are installed compressed, as Debian policy has them.
  find_program(GZIP gzip REQUIRED)
  set(_tagsmith_gz)
  foreach(doc ${CMAKE_CURRENT_BINARY_DIR}/tagsmith.1 ${CMAKE_CURRENT_BINARY_DIR}/changelog
              ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
    get_filename_component(name "${doc}" NAME)
    add_custom_command(OUTPUT ${name}.gz COMMAND ${GZIP} -9n -c ${doc} > ${name}.gz DEPENDS ${doc})
    list(APPEND _tagsmith_gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${_tagsmith_gz})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tagsmith.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_BINARY_DIR}/README.md.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tagsmith.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# MSBuild integration, for .vcxproj and .csproj files to import.
install(DIRECTORY msbuild/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tagsmith/msbuild)
if(UNIX)
  # Debian's copyright file holds the licence; a second copy is one too many there.
  install(FILES doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  # The Windows notes beside the README, which links to them.
  install(FILES README.md LICENSE docs/windows.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(UNIX AND CMAKE_OBJCOPY)
  # The compilers' version notes serve nobody in an installed binary.
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tagsmith\")")
endif()
if(NOT PROJECT_IS_TOP_LEVEL)
  return()  # the packages are the top-level project's to make
endif()
# What differs between the packages: the .deb installs under /usr and carries the lintian
# overrides and the Multi-Arch field; the .tar.gz is one directory with an install note.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackPerGenerator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackPreBuild.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackPostBuild.cmake)
set(CPACK_TAGSMITH_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})

set(CPACK_PACKAGE_NAME tagsmith)
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _tagsmith_system)
set(CPACK_PACKAGE_FILE_NAME tagsmith-${PROJECT_VERSION}-${_tagsmith_system})
set(CPACK_PACKAGE_VENDOR "The Tagsmith developers")
set(CPACK_PACKAGE_CONTACT "Tagsmith developers <tagsmith@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stamp a build number into a text file")
set(CPACK_PACKAGE_DESCRIPTION "Tagsmith keeps a build number in a small text file, advances it on\n\
every run (or sets it from the command line), and writes a copy of an input\n\
file in which chosen lines are replaced by lines that carry the number. It is\n\
made for build steps: exact, safe on failure, and fast.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# A placeholder until the project has a public home; the maintainers put the real address here.
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tagsmith.example.org/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)  # statically linked: it depends on nothing
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
