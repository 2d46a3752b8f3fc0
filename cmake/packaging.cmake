# Debian packages through CPack, one per install component:
#   libvedrano1     both shared libraries
#   libvedrano-dev  the header, the .so links, vedrano.pc and the CMake package
#   vedrano         the command, its manual page and its bash completion
# Built with `cpack -G DEB` in the build tree; dependencies on other packages
# come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME vedrano)
set(CPACK_PACKAGE_VENDOR "libvedrano")
set(CPACK_PACKAGE_CONTACT "libvedrano developers <libvedrano@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "A camera turned into a grid of change detectors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(VEDRANO_COMMAND)
  list(APPEND CPACK_COMPONENTS_ALL Command)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The command needs libvedrano.so.1, which no installed package provides:
# dpkg-shlibdeps finds it in the build tree, and libvedrano1 comes in as a
# component dependency instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvedrano1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "libvedrano and libvedrano-local, the shared libraries")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvedrano-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "The header, pkg-config file and CMake package for building hosts of libvedrano")

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME vedrano)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION video)
set(CPACK_COMPONENT_COMMAND_DEPENDS Runtime)
set(CPACK_COMPONENT_COMMAND_DESCRIPTION
  "The vedrano command: a camera or clip as a grid of change detectors")

include(CPack)
