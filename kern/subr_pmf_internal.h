// The private side of the power-management framework, for its tests.
#pragma once

#include "sys/callout.h"
#include "sys/pmf.h"
#include "sys/pool.h"
#include "sys/workqueue.h"

extern "C" {
extern struct pool pew_pl;               // event records, "pewpl"
extern callout_t global_idle_counter;    // 30 s without input: event 4
extern struct workqueue* pmf_event_workqueue;  // "pmfevent"
void pmf_event_worker(struct work* wk, void* arg);
}
