// What the host tests of the asynchronous I/O code reach beyond its public
// header: the per-process record without its worker, and the pure rules
// behind the settings and the waits.
#pragma once

#include "sys/aio.h"

struct timespec;

extern "C" {
// A zeroed, initialised record with an empty queue, or null.
struct aioproc* aioproc_alloc(void);
// Frees every job still queued on aio (uncounting them) and the record.
void aioproc_free(struct aioproc* aio);
// Whether aio_max and aio_listio_max may take these values together.
bool aio_settings_valid(int max, int listio_max);
// The wait's length in ticks at hz ticks a second: <= 0 means do not wait.
int aio_timeout_ticks(const struct timespec* ts, int hz);
}
