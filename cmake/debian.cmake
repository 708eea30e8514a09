# The Debian packages, made by CPack's DEB generator from the install components; scripts/package
# configures a Release build with the prefix /usr and runs cpack.
#   libqlcan1      lib     the shared library and its SONAME link
#   libqlcan-dev   dev     header, libqlcan.so link, CMake package, pkg-config file
#   qlcan-tools    tools   qlcan, its man page and bash completion
#   python3-qlcan  python  the Python binding, its receive helper and its python-can interface
#   qlcan-sim      sim     the simulated adapter (a libftd2xx.so of its own folder) and qlcan-sim
# The USB chip vendor's D2XX driver is a prerequisite that no package ships.

set(QLCAN_DEB_MAINTAINER "qlcan maintainers <qlcan@example.org>" CACHE STRING
    "Maintainer of the Debian packages")
set(QLCAN_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
set(QLCAN_DEB_VERSION "${PROJECT_VERSION}-${QLCAN_DEB_REVISION}")
set(QLCAN_DEB_SRC "${PROJECT_SOURCE_DIR}/cmake/debian")
set(QLCAN_DEB_OUT "${CMAKE_BINARY_DIR}/debian")

# Licence and changelog in each package's documentation folder. The changelog's date honours
# SOURCE_DATE_EPOCH, so that the packages are reproducible.
string(TIMESTAMP QLCAN_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${QLCAN_DEB_SRC}/changelog.in" "${QLCAN_DEB_OUT}/changelog" @ONLY)
find_program(QLCAN_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${QLCAN_DEB_OUT}/changelog.Debian.gz"
                   COMMAND "${QLCAN_GZIP}" -9n -c "${QLCAN_DEB_OUT}/changelog"
                           > "${QLCAN_DEB_OUT}/changelog.Debian.gz"
                   DEPENDS "${QLCAN_DEB_OUT}/changelog")
# The project's NEWS, the changed results and behaviours of each release, is every package's
# upstream changelog (changelog.gz, where Debian's tools look for it). The README goes with the
# packages a user reads it for: the tool's and the development files'.
add_custom_command(OUTPUT "${QLCAN_DEB_OUT}/changelog.gz"
                   COMMAND "${QLCAN_GZIP}" -9n -c "${PROJECT_SOURCE_DIR}/NEWS"
                           > "${QLCAN_DEB_OUT}/changelog.gz"
                   DEPENDS "${PROJECT_SOURCE_DIR}/NEWS")
add_custom_command(OUTPUT "${QLCAN_DEB_OUT}/README.md.gz"
                   COMMAND "${QLCAN_GZIP}" -9n -c "${PROJECT_SOURCE_DIR}/README.md"
                           > "${QLCAN_DEB_OUT}/README.md.gz"
                   DEPENDS "${PROJECT_SOURCE_DIR}/README.md")
add_custom_target(qlcan_deb_changelog ALL
                  DEPENDS "${QLCAN_DEB_OUT}/changelog.Debian.gz" "${QLCAN_DEB_OUT}/changelog.gz"
                          "${QLCAN_DEB_OUT}/README.md.gz")

set(QLCAN_DEB_PACKAGES lib=libqlcan1 dev=libqlcan-dev tools=qlcan-tools python=python3-qlcan
                       sim=qlcan-sim)
set(CPACK_COMPONENTS_ALL)
foreach(entry ${QLCAN_DEB_PACKAGES})
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  string(TOUPPER "${component}" upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  install(FILES "${QLCAN_DEB_SRC}/copyright" "${QLCAN_DEB_OUT}/changelog.Debian.gz"
                "${QLCAN_DEB_OUT}/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endforeach()
foreach(component tools dev)
  string(TOUPPER "${component}" upper)
  install(FILES "${QLCAN_DEB_OUT}/README.md.gz"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The DBC file the README's DBC lines use, as an example to try them on.
install(FILES "${PROJECT_SOURCE_DIR}/tools/qlcan/tests/data/dbc/motohawk.dbc"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qlcan-tools/examples COMPONENT tools
        EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qlcan)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QLCAN_DEB_MAINTAINER}")
set(CPACK_PROJECT_CONFIG_FILE "${QLCAN_DEB_SRC}/cpack-project.cmake")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QLCAN_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QLCAN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Library dependencies from dpkg-shlibdeps; the driver it needs is found as the build's stand-in,
# which belongs to no package and so adds no dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}" "${CMAKE_BINARY_DIR}/stub")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file for the library: programs built against it depend on libqlcan1 (>= version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SUGGESTS qlcan-sim)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA "${QLCAN_DEB_SRC}/libqlcan1/triggers")
set(CPACK_COMPONENT_LIB_DESCRIPTION "host library of the QL380 USB-CAN adapter
The qlcan library drives the QL380 USB-CAN adapter through one flat C API:
finding and opening adapters, sending and receiving CAN frames, the
adapter's configuration, memory and firmware services, firmware updates
through its bootloader, and the adapter's USB chip.
.
The library reaches the adapter through the USB chip vendor's D2XX driver
(libftd2xx.so), which must be installed separately; the package qlcan-sim
provides a simulated adapter instead.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "host library of the QL380 USB-CAN adapter - development files
The header qlcan.h, the libqlcan.so link, the CMake package
(find_package(qlcan), target qlcan::qlcan) and the pkg-config file of the
qlcan library.")

set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS qlcan-sim)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tool of the QL380 USB-CAN adapter
qlcan lists the attached adapters, sends and dumps CAN frames (candump log
lines), reads and writes the adapter's configuration and memory, shows and
changes its USB identity and updates its firmware from an Intel HEX image.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Architecture-dependent: the package carries the binding's receive helper, a C library.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3:any (>= 3.8), python3-can (>= 4.0), libqlcan1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS qlcan-sim)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${QLCAN_DEB_SRC}/python3-qlcan/postinst"
    "${QLCAN_DEB_SRC}/python3-qlcan/prerm")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding of the QL380 USB-CAN adapter's qlcan library
The qlcan package (ctypes over the installed libqlcan.so.1, with a small C
receive helper of its own) and its python-can interface, registered as
'qlcan': can.Bus(interface='qlcan', channel='QL000001').")

set(CPACK_DEBIAN_SIM_PACKAGE_ENHANCES "libqlcan1, qlcan-tools, python3-qlcan")
set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated QL380 USB-CAN adapter for qlcan
A stand-in for the USB chip vendor's D2XX driver that models the adapter's
USB chip, firmware and bootloader, for testing programs without hardware.
Its libftd2xx.so lives in a folder of its own, off the loader's default
path, so that it never replaces the real driver; 'qlcan-sim COMMAND' runs
one command against it.")

include(CPack)
