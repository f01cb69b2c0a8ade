# What the kit installs besides the tools (tools/CMakeLists.txt installs those with their
# manual pages and the console font): the firmware deliverables and the example scripts,
# in PREFIX/share/beamdraw. And the Debian package of all of it (`make package`).
include(GNUInstallDirs)
set(kit_data_dir ${CMAKE_INSTALL_DATADIR}/beamdraw)

set(firmware_deliverables Beamdraw.elf Beamdraw.bin Beamdraw.hex Beamdraw.map Application.o)
list(TRANSFORM firmware_deliverables PREPEND ${BEAMDRAW_FIRMWARE_DIR}/)
install(FILES ${firmware_deliverables} DESTINATION ${kit_data_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${kit_data_dir})

# The package's runtime dependencies come from the programs themselves (dpkg-shlibdeps on
# every dynamically linked file); nothing is named by hand. The font is shipped, so no data
# package is needed either. Programs are stripped; the image keeps its symbols, which the
# simulator's fault reports use.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME beamdraw)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Beamdraw kit: the Beamdraw image for an STM32F10x handheld, simulator, sender and size tool")
set(CPACK_PACKAGE_DESCRIPTION "The Beamdraw firmware image (ELF, binary and Intel hex for a flash programmer,
link map, Application object) with the tools that run, inspect and drive it from a PC:
beamdraw-sim runs the real image on an emulated device and draws its screen,
beamdraw-size accounts for every byte of the image, beamdraw-send sends
commands to a device (or to the simulator) over a serial port.")
set(CPACK_PACKAGE_CONTACT "Beamdraw developers <beamdraw@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION embedded)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# `make package` leaves the package in build/.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/..)
include(CPack)
