// "#!" interpreter scripts (kern/exec_script.cpp): the first line names
// an interpreter and at most one argument; the interpreter runs with
// them in front of the script's path and the caller's later arguments.
#pragma once

#include "sys/module.h"

struct lwp;
struct exec_package;

#define EXEC_SCRIPT_MAGIC "#!"
#define EXEC_SCRIPT_MAGIC_LEN 2u

// The first line, newline included, must fit in this many bytes.
#define EXEC_SCRIPT_HDR_SIZE 1028u

// Fake-argument slots: interpreter, argument, script path, end.
#define EXEC_SCRIPT_FAKE_ARGS 4

extern "C" {
// 0: the interpreter was found and accepted by a format, the package now
// describes it; ENOEXEC: not a script, or the interpreter is a script
// itself; else the interpreter's lookup, permission or format error.
[[nodiscard]] int exec_script_makecmds(struct lwp* l, struct exec_package* pack);

// The "exec_script" module: initialise adds the format, finalise removes
// it, the auto-unload query is refused (EBUSY).
int exec_script_modcmd(modcmd_t cmd, void* arg);
}
