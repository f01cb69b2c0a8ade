# Beamdraw: one entry point for a fresh Debian machine.
#   make demo      build the image and show it running in the simulator
#   make test      build everything and run the test suite, then again under the sanitizers
#                  (with a short run of every fuzzer)
#   make test-host, make test-sanitized   one of the two
#   make fuzz      a fuzzing campaign as figures: every fuzzer for FUZZ_SECONDS (default 300), the
#                  byte-stream fuzzer also without sanitizers and from an empty corpus, set
#                  against the suite's coverage, and its feedback comparison (FUZZ_COMPARE_RUNS);
#                  at most FUZZ_JOBS runs at once (default: the machine's cores)
#   make fuzz-merge FUZZ_KEEP=DIR   keep the campaign's corpora: merge each into DIR/NAME
#   make fuzz-crash FUZZER=NAME CRASH=FILE   minimise a failing input into a test case
#   make soak      a million seeded commands through the real image (SOAK_COMMANDS, SOAK_SEED)
#   make coverage  the suite with the image's coverage measured: build/coverage/index.html, and
#                  every line and branch of firmware/ run or listed in tests/coverage/unreachable.txt
#   make firmware  build the image alone (build/firmware/Beamdraw.elf/.bin/.hex/.map, Application.o)
#   make bench     run the benchmarks: one table of every figure, also as build/bench.json
#                  (BENCH_BEFORE=FOLDER: another build's figures beside)
#   make size      account for every byte of the image, object by object
#   make install   install the kit into PREFIX (default /usr/local): tools, image, examples, manual pages
#   make package   build the kit's Debian package (build/beamdraw_VERSION_ARCH.deb)
#   make flash     write the image into the device's slot through an ST-Link (DRY_RUN=1: print the command)
.PHONY: all deps firmware host sanitized fuzzing test test-host test-sanitized fuzz fuzz-merge fuzz-crash soak coverage demo bench size libc-sizes install package flash clean

# The folders are those of the presets (CMakePresets.json, firmware/CMakePresets.json), so an
# editor that opens the project with them and make share one build.
BUILD    := build
FW_DIR   := $(BUILD)/firmware
HOST_DIR := $(BUILD)/host
ASAN_DIR := $(BUILD)/asan
FUZZ_DIR := $(BUILD)/fuzz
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

# The sanitizer build: clang (for libFuzzer), AddressSanitizer with leak checks and
# UndefinedBehaviorSanitizer, its programs in build/asan/bin. The firmware is not built
# with them: it is the same image.
$(ASAN_DIR)/build.ninja: | deps
	cmake -S . --preset asan

sanitized: deps firmware $(ASAN_DIR)/build.ninja
	@if grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/self/status; then \
	  export ASAN_OPTIONS="$$ASAN_OPTIONS:detect_leaks=0"; \
	fi; \
	cmake --build $(ASAN_DIR)

export ASAN_OPTIONS  := detect_leaks=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1

test: test-host test-sanitized

test-host: firmware host
	ctest --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS)

# Tests that measure the process's memory (their names say FlatMemory or BoundedMemory)
# run in test-host only: ASan's shadow memory and quarantine make the figure meaningless.
# So do the tests bounded in wall time after a stop signal (SignalsInsideACall: writing
# the run's files and the leak check at exit take two to three times as long under ASan on
# a busy machine), the soak, whose signal is the emulator's own checks (the
# firmware_stream fuzzer runs that code under the sanitizers), and the benchmark table's
# quick run (callgrind cannot run a sanitized program; its figures are the uninstrumented
# build's).
#
# LeakSanitizer cannot run in a process that is being traced (strace, gdb: .ci/run's
# dependency audit runs the suite under strace). Traced, the suite runs without leak checks
# and says so; .ci/run then runs it once more, untraced, with them.
test-sanitized: sanitized
	@if grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/self/status; then \
	  echo "test-sanitized: traced (ptrace), so LeakSanitizer is off for this run"; \
	  export ASAN_OPTIONS="$$ASAN_OPTIONS:detect_leaks=0"; \
	fi; \
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) -E 'FlatMemory|BoundedMemory|SignalsInsideACall|^Soak\.|^Bench\.QuickRun$$'

# The plain fuzzing build: the byte-stream fuzzer without sanitizers, for its speed as it is.
$(FUZZ_DIR)/build.ninja: | deps
	cmake -S . --preset fuzz

fuzzing: deps firmware $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) --target fuzz_firmware_stream

FUZZ_SECONDS      ?= 300
FUZZ_COMPARE_RUNS ?= 100000
FUZZ_JOBS         ?= $(JOBS)
FUZZ_KEEP         ?=
FUZZ_WORK         := $(BUILD)/fuzz-runs
fuzz: sanitized fuzzing coverage
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/campaign.sh $(ASAN_DIR)/bin $(FUZZ_DIR)/bin $(FUZZ_WORK) $(FUZZ_SECONDS) $(FUZZ_COMPARE_RUNS) $(FUZZ_KEEP)

fuzz-merge: sanitized
	@test -n "$(FUZZ_KEEP)" || { echo "fuzz-merge: say where the corpora are kept: make fuzz-merge FUZZ_KEEP=DIR" >&2; exit 2; }
	fuzz/merge-corpora.sh $(ASAN_DIR)/bin $(FUZZ_WORK) $(FUZZ_KEEP)

fuzz-crash: sanitized
	@test -n "$(FUZZER)" -a -n "$(CRASH)" || { echo "fuzz-crash: make fuzz-crash FUZZER=NAME CRASH=FILE" >&2; exit 2; }
	fuzz/crash-to-test.sh $(ASAN_DIR)/bin/fuzz_$(FUZZER) $(CRASH) fuzz/corpus/$(FUZZER)

SOAK_COMMANDS ?= 1000000
SOAK_SEED     ?= 1
soak: firmware host
	$(BUILD)/bin/beamdraw-soak --commands $(SOAK_COMMANDS) --seed $(SOAK_SEED)

coverage: firmware host
	@JOBS=$(JOBS) scripts/coverage.sh

# The demo needs the image and the simulator (with the kit's data), not the suites and benches.
demo: deps firmware $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR) --target beamdraw-sim
	@scripts/demo.sh

# BENCH_BEFORE=FOLDER (another build's folder, as build/ here) measures that build beside this
# one, each figure run by both in turn.
BENCH_BEFORE ?=
bench: firmware host coverage
	$(BUILD)/bin/beamdraw-bench-table --json $(BUILD)/bench.json \
	  $(if $(BENCH_BEFORE),--before $(BENCH_BEFORE)/bin/beamdraw-sim --before-elf $(BENCH_BEFORE)/firmware/Beamdraw.elf --before-soak $(BENCH_BEFORE)/bin/beamdraw-soak)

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
