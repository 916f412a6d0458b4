// Services the exec-time descriptor routines call before their owners
// exist (weak definitions in kern/exec_subr_standin.cpp).
#pragma once

extern "C" {
// Kernel tracing: an exec-descriptor record, the descriptor fd of file
// type type open in the program just exec'ed.
void ktr_execfd(int fd, unsigned type);
}
