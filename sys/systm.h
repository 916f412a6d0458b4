// Kernel-wide declarations every subsystem may use.
#pragma once

#include "sys/cdefs.h"

// Boot flags (bits: 0x1 ask, 0x2 single user, 0x40 debugger at boot,
// 0x1000 boot-time configuration, 0x10000 quiet, 0x20000 verbose,
// 0x40000 silent).  Cleared and set by the board start-up.
extern int boothowto;

// The boot command line (`bootargs`), its first word, the booted file
// (`boot_file`), and the rest, leading blanks skipped (`boot_args`).
// Written once by the board start-up, read-only afterwards.
extern char bootargs[256];
extern char* boot_file;
extern char* boot_args;

// Reports a broken invariant and stops the system; never returns.  The
// message conventionally begins with the name of the routine that found
// the fault.  C linkage: assembly calls it too.
extern "C" [[noreturn]] void panic(const char* fmt, ...) __printflike(1, 2);
