// The named stubs of start-up.  This configuration keeps no record of
// level changes, has no stack-protector state to set up and nothing
// machine-specific left to start.

#include "sys/systm.h"

extern "C" {
void spldebug_start(void) {}
void spldebug_stop(void) {}
void ssp_init(void) {}
int machdep_init(void) { return 0; }
}
