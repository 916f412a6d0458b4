# Front door: `make boot` builds everything and boots Sorvik in the emulator;
# `make test` builds everything and runs every test.
BUILD ?= build
JOBS  ?= $(shell nproc)
EMU    = $(BUILD)/emu/sorvik-emu
BOOT_IMAGE ?= $(BUILD)/arm/sorvik
# The root disk: a fast file system with /sbin/init (tests/user/init.c)
# and the device nodes, in an MBR partition of this system's type with a
# label (tests/ffsboot/ffsboot.cmake builds it).  The emulator writes to a
# copy of it, so every boot starts from the same image.
BOOT_DISK ?= $(BUILD)/ufs-images/boot.img
EMUFLAGS ?=
# Arguments for the kernel, after root=wd0a.
BOOTARGS ?=

.PHONY: all setup configure build boot test bench clean

all: build

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# init halts the system, which then waits for a key; without a terminal
# (CI) the keys come from a pipe, so the boot ends by itself (with
# console=vga the emulator types them at the PC keyboard).
BOOT_CMD = $(EMU) --ide m5229 --disk $(BOOT_DISK),channel=0,drive=0,cow $(EMUFLAGS) $(BOOT_IMAGE) root=wd0a $(BOOTARGS)

boot: build
	@if [ -t 0 ]; then $(BOOT_CMD); else yes x | $(BOOT_CMD); fi

test: build
	@ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(JOBS) || \
		{ tools/ctest-failures.py $(BUILD); exit 1; }

# Both scripts run; a missed target in either fails the target.
bench: build
	@status=0; tools/bench-cpu.sh $(BUILD) || status=1; tools/bench-kernel.sh $(BUILD) || status=1; exit $$status

clean:
	rm -rf $(BUILD)
