// What every bus, hub and driver shares: the two task threads that run
// deferred work ("usbtask-hc" for host controllers, "usbtask-dr" for
// drivers), the queue of attach and detach events the control device's
// event node reads, and the requests that make a bus explore again.
//
// Locks: each task queue has a spin mutex at the VM level; a task's queue
// index changes only under the mutex of the queue concerned (set by
// compare-and-swap when it is added).  usb_event_lock (adaptive) guards
// the event list and its count; usb_async_proc is guarded by proc_lock.

#include <machine/atomic.h>
#include <machine/intr.h>

#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/kmem.h"
#include "sys/ilist.h"
#include "sys/intr.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/once.h"
#include "sys/select.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

struct usb_taskq {
    struct usb_task* head;
    struct usb_task** tailp;
    kmutex_t lock;
    kcondvar_t cv;  // "usbtsk"
    struct lwp* task_thread_lwp;
    struct usb_task* running;  // under lock
    kcondvar_t done_cv;        // "usbtskw": running has returned
    const char* name;
};

usb_taskq usb_taskqs[USB_NUM_TASKQS];
const char* const taskq_names[] = USB_TASKQ_NAMES;

struct usb_event_wrapper* usb_events_head;
struct usb_event_wrapper** usb_events_tailp = &usb_events_head;

using task_queue = itailq<&usb_task::next, &usb_task::prevp>;

void taskq_unlink(usb_taskq* q, struct usb_task* task) {
    task_queue(q->head, q->tailp).remove(task);
    task_queue::init_entry(task);
}

void usb_task_thread(void* arg) {
    usb_taskq* q = static_cast<usb_taskq*>(arg);
    mutex_enter(&q->lock);
    for (;;) {
        struct usb_task* task = q->head;
        if (task == nullptr) {
            cv_wait(&q->cv, &q->lock);
            continue;
        }
        taskq_unlink(q, task);
        // Off every queue before it runs, so it may queue itself again.
        task->queue = USB_NUM_TASKQ_NONE;
        q->running = task;
        mutex_exit(&q->lock);
        task->fun(task->arg);
        mutex_enter(&q->lock);
        q->running = nullptr;
        cv_broadcast(&q->done_cv);
    }
}

once_t usb_init_once;

int usb_do_once_init(void) {
    selinit(&usb_selevent);
    mutex_init(&usb_event_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&usb_event_cv, "usbrea");
    for (int i = 0; i < USB_NUM_TASKQS; i++) {
        usb_taskq* q = &usb_taskqs[i];
        task_queue(q->head, q->tailp).init();
        mutex_init(&q->lock, MUTEX_DEFAULT, SPL_VM);
        cv_init(&q->cv, "usbtsk");
        cv_init(&q->done_cv, "usbtskw");
        q->running = nullptr;
        q->name = taskq_names[i];
        int err = kthread_create(-1, 0, nullptr, usb_task_thread, q, &q->task_thread_lwp, "%s", q->name);
        if (err != 0) {
            kern::printf("unable to create task thread: %s\n", q->name);
            panic("usb_create_event_thread task");
        }
    }
    return 0;
}

}  // namespace

kmutex_t usb_event_lock;
kcondvar_t usb_event_cv;
struct selinfo usb_selevent;
int usb_nevents = 0;
struct proc* usb_async_proc = nullptr;
int usb_dev_open = 0;
void* usb_async_sih = nullptr;

void usb_once_init(void) { (void)RUN_ONCE(&usb_init_once, usb_do_once_init); }

void usb_add_task(usbd_device_handle, struct usb_task* task, int queue) {
    usb_taskq* q = &usb_taskqs[queue];
    mutex_enter(&q->lock);
    if (atomic_cas_uint(reinterpret_cast<volatile unsigned*>(&task->queue), USB_NUM_TASKQ_NONE,
                        (unsigned)queue) == USB_NUM_TASKQ_NONE) {
        task_queue(q->head, q->tailp).insert_tail(task);
        cv_signal(&q->cv);
    }
    mutex_exit(&q->lock);
}

void usb_rem_task(usbd_device_handle, struct usb_task* task) {
    for (;;) {
        const int queue = task->queue;
        if (queue == USB_NUM_TASKQ_NONE) return;
        usb_taskq* q = &usb_taskqs[queue];
        mutex_enter(&q->lock);
        if (task->queue != queue) {
            // Moved (run, or taken off and queued elsewhere) meanwhile.
            mutex_exit(&q->lock);
            continue;
        }
        taskq_unlink(q, task);
        task->queue = USB_NUM_TASKQ_NONE;
        mutex_exit(&q->lock);
        return;
    }
}

void usb_rem_task_wait(usbd_device_handle dev, struct usb_task* task, int queue) {
    usb_rem_task(dev, task);
    usb_taskq* q = &usb_taskqs[queue];
    if (curlwp == q->task_thread_lwp) return;
    mutex_enter(&q->lock);
    while (q->running == task) cv_wait(&q->done_cv, &q->lock);
    mutex_exit(&q->lock);
    // Queued again while it ran.
    usb_rem_task(dev, task);
}

void usb_needs_explore(usbd_device_handle dev) {
    struct usbd_bus* bus = dev->ud_bus;
    mutex_enter(bus->ub_lock);
    bus->ub_needsexplore = 1;
    cv_signal(&bus->ub_needsexplore_cv);
    mutex_exit(bus->ub_lock);
}

void usb_needs_reattach(usbd_device_handle dev) {
    struct usbd_bus* bus = dev->ud_bus;
    mutex_enter(bus->ub_lock);
    dev->ud_powersrc->reattach = 1;
    bus->ub_needsexplore = 1;
    cv_signal(&bus->ub_needsexplore_cv);
    mutex_exit(bus->ub_lock);
}

// uep is the event of a zeroed usb_event_wrapper from kmem_zalloc; the
// queue owns it from here on.
void usb_add_event(int type, struct usb_event* uep) {
    struct usb_event_wrapper* ueq = reinterpret_cast<struct usb_event_wrapper*>(uep);
    // Readers get microseconds, in the nanoseconds field.
    struct timeval tv;
    getmicrotime(&tv);
    uep->ue_type = type;
    uep->ue_time.tv_sec = tv.tv_sec;
    uep->ue_time.tv_nsec = (int32_t)tv.tv_usec * 1000;

    mutex_enter(&usb_event_lock);
    if (++usb_nevents >= USB_MAX_EVENTS) {
        // Too many: drop the oldest.
        struct usb_event_wrapper* old = usb_events_head;
        if (old != nullptr) {
            usb_events_head = old->next;
            if (usb_events_head == nullptr) usb_events_tailp = &usb_events_head;
            kmem_free(old, sizeof *old);
        }
        usb_nevents--;
    }
    ueq->next = nullptr;
    *usb_events_tailp = ueq;
    usb_events_tailp = &ueq->next;
    cv_signal(&usb_event_cv);
    selnotify(&usb_selevent, 0, 0);
    if (usb_async_proc != nullptr && usb_async_sih != nullptr) {
        kpreempt_disable();
        softint_schedule(usb_async_sih);
        kpreempt_enable();
    }
    mutex_exit(&usb_event_lock);
}

int usb_get_next_event(struct usb_event* ue) {
    struct usb_event_wrapper* ueq = usb_events_head;
    if (ueq == nullptr) return 0;
    if (ue != nullptr) *ue = ueq->ue;
    usb_events_head = ueq->next;
    if (usb_events_head == nullptr) usb_events_tailp = &usb_events_head;
    kmem_free(ueq, sizeof *ueq);
    usb_nevents--;
    return 1;
}

void usbd_add_drv_event(int type, usbd_device_handle udev, device_t dev) {
    struct usb_event_wrapper* w = static_cast<struct usb_event_wrapper*>(kmem_zalloc(sizeof *w, KM_SLEEPOK));
    w->ue.u.ue_driver.ue_cookie.cookie = udev->ud_cookie;
    // NUL-padded, not terminated when the name fills it.
    const char* name = device_xname(dev);
    memcpy(w->ue.u.ue_driver.ue_devname, name, strnlen(name, sizeof w->ue.u.ue_driver.ue_devname));
    usb_add_event(type, &w->ue);
}
