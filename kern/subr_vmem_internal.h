// The background rehash's schedule, for its tests (kern/subr_vmem.cpp).
#pragma once

#include "sys/callout.h"

// Set by vmem_rehash_start: the callout that queues each pass, and its
// interval in ticks (ten seconds); each pass schedules the next.
extern callout_t vmem_rehash_ch;
extern int vmem_rehash_interval;
// The callout's function: queues the pass on the "vmem_rehash" work queue.
void vmem_rehash_all_kick(void* arg);
