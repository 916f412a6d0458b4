// Declarations of the event-queue, IPC and terminal services and limits
// the descriptor code and the kern nodes use, for the callers that do not
// include their owners' headers.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/file.h"
#include "sys/filedesc.h"
#include "uvm/uvm_extern.h"

struct file;
struct uvm_object;

extern "C" {
// Detaches the event notes of descriptor fd, which is being closed.
void knote_fdclose(int fd);
// The POSIX semaphore limit (kern.posix.semmax).
extern int ksem_max;
// With set false the pseudo-terminal limit; with set true makes n the
// limit and returns it, or returns 0 and changes nothing when n is refused
// (kern/tty_pty.cpp).
int pty_maxptys(int n, bool set);
// The file's mmap operation (kern/kern_descrip.cpp): ENODEV when it has none, else its result (for
// a mapping of size bytes with protection prot at *offp: the object, or
// NULL for memory that behaves like anonymous memory; the flags, advice
// and maximum protection it allows).
int fd_file_mmap(struct file* fp, int64_t* offp, vsize_t size, vm_prot_t prot, int* flagsp, int* advicep,
                 struct uvm_object** uobjp, vm_prot_t* maxprotp);
}
