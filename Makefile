# Beamdraw: one entry point for a fresh Debian machine.
#   make demo      build the image and show it running in the simulator
#   make test      build everything and run the test suite
#   make firmware  build the image alone (build/firmware/Beamdraw.elf/.bin/.hex/.map, Application.o)
#   make bench     run the benchmarks
#   make size      account for every byte of the image, object by object
#   make install   install the kit into PREFIX (default /usr/local): tools, image, examples, manual pages
#   make package   build the kit's Debian package (build/beamdraw_VERSION_ARCH.deb)
#   make flash     write the image into the device's slot through an ST-Link (DRY_RUN=1: print the command)
.PHONY: all deps firmware host test demo bench size libc-sizes install package flash clean

# The folders are those of the presets (CMakePresets.json, firmware/CMakePresets.json), so an
# editor that opens the project with them and make share one build.
BUILD    := build
FW_DIR   := $(BUILD)/firmware
HOST_DIR := $(BUILD)/host
JOBS     ?= $(shell nproc)
PREFIX   ?= /usr/local
DRY_RUN  ?=

all: firmware host

deps:
	@scripts/install-deps.sh

$(FW_DIR)/build.ninja: | deps
	cmake -S firmware --preset firmware

firmware: deps $(FW_DIR)/build.ninja
	cmake --build $(FW_DIR)

$(HOST_DIR)/build.ninja: | deps
	cmake -S . --preset host

host: deps $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR)

test: firmware host
	ctest --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS)

demo: firmware host
	@scripts/demo.sh

bench: firmware host
	$(BUILD)/bin/beamdraw-bench

size: firmware host
	$(BUILD)/bin/beamdraw-size $(FW_DIR)/Beamdraw.elf

install: firmware host
	cmake --install $(HOST_DIR) --prefix $(PREFIX)

package: firmware host
	cmake --build $(HOST_DIR) --target package

flash: firmware
	@DRY_RUN=$(DRY_RUN) scripts/flash.sh $(FW_DIR)/Beamdraw.bin

libc-sizes: deps
	@scripts/libc-sizes.sh

clean:
	rm -rf $(BUILD)
