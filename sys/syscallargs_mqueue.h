// Argument records and handlers of the POSIX message-queue and semaphore
// calls (kern/sys_mqueue.cpp, kern/uipc_sem.cpp).  The slots are filled by
// the modules; a record holds one register-wide slot per argument word.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/ksem.h"
#include "sys/mqueue.h"
#include "sys/syscallarg.h"

// Two families share this header: message queues, named by an integer descriptor, and semaphores,
// named by a ksem_id_t. In both, an open call turns a name into that handle, the other operations
// take the handle, and unlink goes back to the name. Blocking operations come in a plain form and
// a timed form whose extra last slot is an absolute time.
struct lwp;
struct timespec;
struct sigevent;

struct sys_mq_open_args {
    syscallarg(const char*) name;
    syscallarg(int) oflag;
    syscallarg(mode_t) mode;
    syscallarg(struct mq_attr*) attr;
};
struct sys_mq_close_args {
    syscallarg(int) mqdes;
};
struct sys_mq_unlink_args {
    syscallarg(const char*) name;
};
struct sys_mq_getattr_args {
    syscallarg(int) mqdes;
    syscallarg(struct mq_attr*) mqstat;
};
// mqstat is input only, as its const shows; omqstat is where the previous attributes go, and POSIX
// allows it to be null.
struct sys_mq_setattr_args {
    syscallarg(int) mqdes;
    syscallarg(const struct mq_attr*) mqstat;
    syscallarg(struct mq_attr*) omqstat;
};
// In POSIX a null notification withdraws the caller's registration, so null must stay distinct
// from a bad pointer.
struct sys_mq_notify_args {
    syscallarg(int) mqdes;
    syscallarg(const struct sigevent*) notification;
};
// The priority travels by value here but through a pointer in the receive record, where it is a
// result.
struct sys_mq_send_args {
    syscallarg(int) mqdes;
    syscallarg(const char*) msg_ptr;
    syscallarg(size_t) msg_len;
    syscallarg(unsigned int) msg_prio;
};
// msg_len is the capacity of the buffer, not the length of the message; POSIX fails the call when
// it is below the queue's message size limit, even if the waiting message would fit.
struct sys_mq_receive_args {
    syscallarg(int) mqdes;
    syscallarg(char*) msg_ptr;
    syscallarg(size_t) msg_len;
    syscallarg(unsigned int*) msg_prio;
};
// The first four slots match the untimed send record, so the same message arguments sit at the
// same offsets. abs_timeout is a point in time: to wait five seconds from time 100, a caller
// passes 105.
struct sys___mq_timedsend50_args {
    syscallarg(int) mqdes;
    syscallarg(const char*) msg_ptr;
    syscallarg(size_t) msg_len;
    syscallarg(unsigned int) msg_prio;
    syscallarg(const struct timespec*) abs_timeout;
};
struct sys___mq_timedreceive50_args {
    syscallarg(int) mqdes;
    syscallarg(char*) msg_ptr;
    syscallarg(size_t) msg_len;
    syscallarg(unsigned int*) msg_prio;
    syscallarg(const struct timespec*) abs_timeout;
};

// The new semaphore's id is delivered through idp, whereas the later calls take the id by value.
struct sys__ksem_init_args {
    syscallarg(unsigned int) value;
    syscallarg(ksem_id_t*) idp;
};
// mode and value matter only when the open creates the semaphore, as with POSIX sem_open.
struct sys__ksem_open_args {
    syscallarg(const char*) name;
    syscallarg(int) oflag;
    syscallarg(mode_t) mode;
    syscallarg(unsigned int) value;
    syscallarg(ksem_id_t*) idp;
};
struct sys__ksem_unlink_args {
    syscallarg(const char*) name;
};
struct sys__ksem_close_args {
    syscallarg(ksem_id_t) id;
};
struct sys__ksem_post_args {
    syscallarg(ksem_id_t) id;
};
struct sys__ksem_wait_args {
    syscallarg(ksem_id_t) id;
};
struct sys__ksem_trywait_args {
    syscallarg(ksem_id_t) id;
};
// value is an output pointer here, unlike the initial count of the same name in the init and open
// records.
struct sys__ksem_getvalue_args {
    syscallarg(ksem_id_t) id;
    syscallarg(unsigned int*) value;
};
struct sys__ksem_destroy_args {
    syscallarg(ksem_id_t) id;
};
// Like the queue timeouts, abstime is a deadline and not an interval.
struct sys__ksem_timedwait_args {
    syscallarg(ksem_id_t) id;
    syscallarg(const struct timespec*) abstime;
};

extern "C" {
int sys_mq_open(struct lwp* l, const struct sys_mq_open_args* uap, register_t* retval);
int sys_mq_close(struct lwp* l, const struct sys_mq_close_args* uap, register_t* retval);
int sys_mq_unlink(struct lwp* l, const struct sys_mq_unlink_args* uap, register_t* retval);
int sys_mq_getattr(struct lwp* l, const struct sys_mq_getattr_args* uap, register_t* retval);
int sys_mq_setattr(struct lwp* l, const struct sys_mq_setattr_args* uap, register_t* retval);
int sys_mq_notify(struct lwp* l, const struct sys_mq_notify_args* uap, register_t* retval);
int sys_mq_send(struct lwp* l, const struct sys_mq_send_args* uap, register_t* retval);
int sys_mq_receive(struct lwp* l, const struct sys_mq_receive_args* uap, register_t* retval);
int sys___mq_timedsend50(struct lwp* l, const struct sys___mq_timedsend50_args* uap, register_t* retval);
int sys___mq_timedreceive50(struct lwp* l, const struct sys___mq_timedreceive50_args* uap, register_t* retval);

int sys__ksem_init(struct lwp* l, const struct sys__ksem_init_args* uap, register_t* retval);
int sys__ksem_open(struct lwp* l, const struct sys__ksem_open_args* uap, register_t* retval);
int sys__ksem_unlink(struct lwp* l, const struct sys__ksem_unlink_args* uap, register_t* retval);
int sys__ksem_close(struct lwp* l, const struct sys__ksem_close_args* uap, register_t* retval);
int sys__ksem_post(struct lwp* l, const struct sys__ksem_post_args* uap, register_t* retval);
int sys__ksem_wait(struct lwp* l, const struct sys__ksem_wait_args* uap, register_t* retval);
int sys__ksem_trywait(struct lwp* l, const struct sys__ksem_trywait_args* uap, register_t* retval);
int sys__ksem_getvalue(struct lwp* l, const struct sys__ksem_getvalue_args* uap, register_t* retval);
int sys__ksem_destroy(struct lwp* l, const struct sys__ksem_destroy_args* uap, register_t* retval);
int sys__ksem_timedwait(struct lwp* l, const struct sys__ksem_timedwait_args* uap, register_t* retval);
}
