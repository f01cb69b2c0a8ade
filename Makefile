# Beamdraw: one entry point for a fresh Debian machine.
#   make demo      build the image and show it running in the simulator
#   make test      build everything and run the test suite
#   make firmware  build the image alone (build/firmware/Beamdraw.elf/.bin/.hex/.map, Application.o)
#   make bench     run the benchmarks
#   make size      account for every byte of the image, object by object
.PHONY: all deps firmware host test demo bench size libc-sizes clean

BUILD    := build
FW_DIR   := $(BUILD)/firmware
HOST_DIR := $(BUILD)/host
JOBS     ?= $(shell nproc)

all: firmware host

deps:
	@scripts/install-deps.sh

$(FW_DIR)/build.ninja: | deps
	cmake -S firmware -B $(FW_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake

firmware: deps $(FW_DIR)/build.ninja
	cmake --build $(FW_DIR)

$(HOST_DIR)/build.ninja: | deps
	cmake -S . -B $(HOST_DIR) -G Ninja -DBEAMDRAW_FIRMWARE_DIR=$(CURDIR)/$(FW_DIR)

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

libc-sizes: deps
	@scripts/libc-sizes.sh

clean:
	rm -rf $(BUILD)
