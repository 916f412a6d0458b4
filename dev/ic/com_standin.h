// The debugger's state that the serial console's magic respects, until
// the debugger provides it.
#pragma once

extern "C" {
// Non-zero while the debugger runs: no console magic is fed then.
extern int db_active;
}
