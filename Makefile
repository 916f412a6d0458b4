# Front door: `make boot` builds everything and boots Sorvik in the emulator;
# `make test` builds everything and runs every test.
BUILD ?= build
JOBS  ?= $(shell nproc)
EMU    = $(BUILD)/emu/sorvik-emu
BOOT_IMAGE ?= $(BUILD)/arm/sorvik
EMUFLAGS ?=

.PHONY: all setup configure build boot test bench clean

all: build

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

boot: build
	$(EMU) $(EMUFLAGS) $(BOOT_IMAGE)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(JOBS)

bench: build
	@tools/bench-cpu.sh $(BUILD)
	@tools/bench-kernel.sh $(BUILD)

clean:
	rm -rf $(BUILD)
