// Kernel assertions.  KASSERT (e) calls kern_assert when e is false, with
// the expression's text, the file and the line; kern_assert panics with
// that message unless a panic is already under way, in which case the
// failed assertion is ignored so that the panic can finish.
#pragma once

#include "sys/cdefs.h"

extern "C" void kern_assert(const char* fmt, ...) __printflike(1, 2);

#define KASSERT(e)                                                                         \
    (__predict_true(e) ? (void)0                                                           \
                       : kern_assert("kernel %sassertion \"%s\" failed: file \"%s\", line %d ", \
                                     "", #e, __FILE__, __LINE__))
