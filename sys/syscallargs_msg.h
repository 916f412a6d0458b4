// The System V message-queue calls: argument records and handlers
// (kern/sysv_msg.cpp).  One register-wide slot per argument word, as the
// system-call entry gathers them.
#pragma once

#include <stddef.h>

#include <machine/types.h>

#include "sys/ipc.h"
#include "sys/syscallarg.h"

// Queues are found by key through msgget, and the id it returns in turn selects the queue for
// sending, receiving and control.
struct lwp;
struct msqid_ds;

struct sys_msgget_args {
    syscallarg(key_t) key;
    syscallarg(int) msgflg;
};
// msgsz counts only the message text; the long type that leads the user's buffer is extra.
struct sys_msgsnd_args {
    syscallarg(int) msqid;
    syscallarg(const void*) msgp;
    syscallarg(size_t) msgsz;
    syscallarg(int) msgflg;
};
// msgtyp is signed because its sign selects the rule: 0 takes the first message, 5 the first of
// type 5, and -5 the lowest type not above 5.
struct sys_msgrcv_args {
    syscallarg(int) msqid;
    syscallarg(void*) msgp;
    syscallarg(size_t) msgsz;
    syscallarg(long) msgtyp;
    syscallarg(int) msgflg;
};
struct sys___msgctl50_args {
    syscallarg(int) msqid;
    syscallarg(int) cmd;
    syscallarg(struct msqid_ds*) buf;
};

extern "C" {
[[nodiscard]] int sys_msgget(struct lwp* l, const struct sys_msgget_args* uap, register_t* retval);
[[nodiscard]] int sys_msgsnd(struct lwp* l, const struct sys_msgsnd_args* uap, register_t* retval);
[[nodiscard]] int sys_msgrcv(struct lwp* l, const struct sys_msgrcv_args* uap, register_t* retval);
[[nodiscard]] int sys___msgctl50(struct lwp* l, const struct sys___msgctl50_args* uap, register_t* retval);
}
