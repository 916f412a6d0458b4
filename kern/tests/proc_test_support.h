// Host tests' processes in the pid table, so the lookups find them.
#pragma once

#include <stdint.h>

#include "kern/kern_proc_internal.h"
#include "sys/proc.h"

namespace proc_test {

// Puts p in its id's slot (making the table on first use); the slot's old
// contents come back when this goes.
class pid_slot {
public:
    explicit pid_slot(struct proc* p) {
        if (pid_table == nullptr) pid_table_setup(nullptr);
        pt_ = &pid_table[static_cast<u_int>(p->p_pid) & pid_tbl_mask];
        saved_ = *pt_;
        pt_->pt_slot = reinterpret_cast<uintptr_t>(p);
        pt_->pt_pid = p->p_pid;
    }
    ~pid_slot() { *pt_ = saved_; }
    pid_slot(const pid_slot&) = delete;
    pid_slot& operator=(const pid_slot&) = delete;

private:
    struct pid_table* pt_;
    struct pid_table saved_;
};

}  // namespace proc_test
