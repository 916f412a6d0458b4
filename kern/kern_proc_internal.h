// The process table's private state, for kern/kern_proc.cpp, the LWP code
// and the host tests of the id sequence.
#pragma once

#include <stdint.h>

#include "sys/proc.h"

// One slot: a process (bit 0 clear) or a free link (bit 0 set, the link
// value shifted left by one: its bits under pid_tbl_mask index the next
// free slot, its bits above are the slot's use count).
struct pid_table {
    uintptr_t pt_slot;
    struct pgrp* pt_pgrp;
    pid_t_k pt_pid;
};

extern struct pid_table* pid_table;
extern u_int pid_tbl_mask;
extern u_int pid_alloc_lim;
extern u_int pid_alloc_cnt;
extern pid_t_k pid_max;
extern u_int next_free_pt;
extern u_int last_free_pt;

// The boot-time table: 32 slots, the first id handed out 1; slot 0 holds
// p0 when given (counted in pid_alloc_cnt).  Frees an older table.
void pid_table_setup(struct proc* p0);
// Draws a fresh id for p (proc_lock not held; may sleep to grow the
// table); sets p_pid when it is -1.  p is NULL for an LWP id: the slot
// then names no process.
pid_t_k proc_alloc_pid(struct proc* p);
// Releases an id's slot without touching nprocs (LWP ids drawn from the
// table); proc_lock held.
void pid_table_release(pid_t_k pid);
