# Debian packages through CPack, one per install component:
#   libvedrano1         both shared libraries
#   libvedrano1-window  the window module, with highgui and its toolkit
#   libvedrano-dev      the header, the .so links, vedrano.pc and the CMake package
#   vedrano             the command, its manual page, bash completion, systemd unit
#                       and example configs
#   python3-vedrano     the Python binding
# Built with `cpack -G DEB` in the build tree; dependencies on other packages
# come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME vedrano)
set(CPACK_PACKAGE_VENDOR "libvedrano")
set(VEDRANO_PACKAGE_CONTACT "libvedrano developers <libvedrano@localhost>" CACHE STRING
  "The Maintainer of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${VEDRANO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "grid of change detectors over a camera or clip")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Window Development Python)
if(VEDRANO_COMMAND)
  list(APPEND CPACK_COMPONENTS_ALL Command)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The command needs libvedrano.so.1, which no installed package provides:
# dpkg-shlibdeps finds it in the build tree, and libvedrano1 comes in as a
# component dependency instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# What Debian's policy asks of every package: /usr/share/doc/PACKAGE with
# its copyright and changelog; and lintian's overrides, each with its reason
# (cmake/debian/lintian/PACKAGE).  In the packages only.
set(VEDRANO_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
string(TIMESTAMP VEDRANO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(pair Runtime:libvedrano1 Window:libvedrano1-window Development:libvedrano-dev
             Python:python3-vedrano Command:vedrano)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  if(component STREQUAL "Command" AND NOT VEDRANO_COMMAND)
    continue()
  endif()
  set(log ${CMAKE_BINARY_DIR}/debian/${package}/changelog)
  configure_file(${VEDRANO_DEBIAN_DIR}/changelog.in ${log} @ONLY)
  execute_process(COMMAND gzip -9nf ${log})
  set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${VEDRANO_DEBIAN_DIR}/copyright ${log}.gz DESTINATION ${doc}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${VEDRANO_DEBIAN_DIR}/lintian/${package}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvedrano1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS libvedrano1-window)
# The loader cache is renewed by a trigger, as Debian's policy has it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${VEDRANO_DEBIAN_DIR}/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The shared libraries libvedrano and libvedrano-local (the same, preferring\n\
the libraries in /usr/local/lib): a camera or clip as a grid of cells, each\n\
active when enough of its pixels changed against a reference frame.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME libvedrano1-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_WINDOW_DEPENDS Runtime)
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
  "The preview window of libvedrano: a module with OpenCV's highgui and its\n\
toolkit, which the library loads only when a window is first made.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvedrano-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "The header, pkg-config file and CMake package for building hosts of\n\
libvedrano.")

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME vedrano)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION video)
set(CPACK_COMPONENT_COMMAND_DEPENDS Runtime)
# --preview only; everything else runs without a toolkit.  The dashboard's
# activity plot draws with Debian's Chart.js, and the page goes without it.
set(CPACK_DEBIAN_COMMAND_PACKAGE_RECOMMENDS "libvedrano1-window, libjs-chart.js")
set(CPACK_COMPONENT_COMMAND_DESCRIPTION
  "The vedrano command: a camera or clip as a grid of change detectors, with\n\
its outputs (terminal, JSON, OSC, MQTT, pictures, a web page), a systemd\n\
unit per camera and example configs.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vedrano)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-numpy")
set(CPACK_COMPONENT_PYTHON_DEPENDS Runtime)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "The Python binding of libvedrano, with NumPy views of its images.")

include(CPack)
