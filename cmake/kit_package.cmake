# What the kit installs besides the tools (tools/CMakeLists.txt installs those with their
# manual pages and the console font): the firmware deliverables and the example scripts,
# in PREFIX/share/beamdraw. And the Debian package of all of it (`make package`).
include(GNUInstallDirs)
set(kit_data_dir ${CMAKE_INSTALL_DATADIR}/beamdraw)

set(firmware_deliverables Beamdraw.elf Beamdraw.bin Beamdraw.hex Beamdraw.map Application.o)
list(TRANSFORM firmware_deliverables PREPEND ${BEAMDRAW_FIRMWARE_DIR}/)
install(FILES ${firmware_deliverables} DESTINATION ${kit_data_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${kit_data_dir})

# The package's documents, as Debian keeps them: the copyright in machine-readable form,
# the changelog compressed, the README; and the notes that tell lintian why the firmware
# (ARM code, kept with its symbols) lies in share/beamdraw.
set(package_files ${PROJECT_SOURCE_DIR}/cmake/package)
file(STRINGS ${package_files}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^beamdraw \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/package/changelog begins with '${changelog_top}': its first entry must be the "
                      "kit's version ${PROJECT_VERSION} (add an entry for it)")
endif()
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/beamdraw)
set(changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND sh -c "gzip -9n < '${package_files}/changelog' > '${changelog_gz}'"
  DEPENDS ${package_files}/changelog
  VERBATIM)
add_custom_target(beamdraw_package_docs ALL DEPENDS ${changelog_gz})
install(FILES ${package_files}/copyright ${changelog_gz} ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${doc_dir})
install(FILES ${package_files}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME beamdraw)

# The package's runtime dependencies come from the programs themselves (dpkg-shlibdeps on
# every dynamically linked file); nothing is named by hand. The font is shipped, so no data
# package is needed either. Programs are stripped; the image keeps its symbols, which the
# simulator's fault reports use.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME beamdraw)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "infrared drawing firmware for a TaveloOS handheld, with simulator")
set(CPACK_PACKAGE_DESCRIPTION "The Beamdraw firmware image for an STM32F10x handheld running TaveloOS
(ELF, binary and Intel hex for a flash programmer, link map, Application
object) with the tools that run, inspect and drive it from a PC:
beamdraw-sim runs the real image on an emulated device and draws its screen,
beamdraw-size accounts for every byte of the image, beamdraw-send sends
commands to a device (or to the simulator) over a serial port.")
# Where the package's bugs go; the developers set their own address here.
set(BEAMDRAW_MAINTAINER "Beamdraw developers <beamdraw@example.org>" CACHE STRING "The package's maintainer")
set(CPACK_PACKAGE_CONTACT "${BEAMDRAW_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# `make package` leaves the package in build/.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/..)
include(CPack)
