// Services the exec-time descriptor routines call before their owners
// exist (weak definitions in kern/exec_subr_standin.cpp).
#pragma once

#include "sys/ktrace.h"  // ktr_execfd
