# Front door: `make boot` builds everything and boots Sorvik in the emulator;
# `make test` builds everything and runs every test.
BUILD ?= build
JOBS  ?= $(shell nproc)
EMU    = $(BUILD)/emu/sorvik-emu
BOOT_IMAGE ?= $(BUILD)/arm/sorvik
# A small disk for the board's IDE controller: an MBR with one partition
# of this system's type holding a label (a file system and swap).
BOOT_DISK ?= $(BUILD)/boot-disk.img
EMUFLAGS ?=

.PHONY: all setup configure build boot test bench clean

all: build

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

$(BOOT_DISK): tools/mkdiskimage.py
	@mkdir -p $(dir $@)
	@python3 tools/mkdiskimage.py $@ --sectors 32768 --mbr 0xa9:63:32705 \
	    --label --part a:63:28672:ffs --part b:28735:4033:swap

boot: build $(BOOT_DISK)
	$(EMU) --disk $(BOOT_DISK) $(EMUFLAGS) $(BOOT_IMAGE)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(JOBS)

bench: build
	@tools/bench-cpu.sh $(BUILD)
	@tools/bench-kernel.sh $(BUILD)

clean:
	rm -rf $(BUILD)
