// Run-once initialisation: _run_once (o, fn) runs fn once for control o
// and gives every caller its result.  May sleep.
#pragma once

#include <stdint.h>

typedef struct {
    volatile int o_status;  // ONCE_VIRGIN, ONCE_RUNNING, ONCE_DONE
    int o_error;            // fn's result
} once_t;

#define ONCE_VIRGIN 0
#define ONCE_RUNNING 1
#define ONCE_DONE 2

#define ONCE_DECL(o) static once_t o = {ONCE_VIRGIN, 0};
#define RUN_ONCE(o, fn) \
    (__predict_true((o)->o_status == ONCE_DONE) ? (o)->o_error : _run_once((o), (fn)))

extern "C" {
void once_init(void);
int _run_once(once_t* o, int (*fn)(void));
}
