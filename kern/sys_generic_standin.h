// Services the generic I/O path calls before their owners exist (weak
// definitions in kern/sys_generic_standin.cpp).
#pragma once

#include <stddef.h>

#include "sys/ktrace.h"  // ktr_point, ktr_genio, ktr_geniov
