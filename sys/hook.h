// Hook lists: routines other parts of the kernel ask to have called at
// fixed moments (shutdown, mounting the root, exec, exit, fork, console
// polling, power transitions), and the kernel-configuration lock.
//
// Every list takes new records at its head, so the newest runs first; the
// power hooks are walked backwards for the resume reasons, so they resume
// in the opposite order to which they suspended.  Lists other than the exit
// hooks change only during configuration or otherwise serialised code; the
// exit list changes under exec_lock as writer.
#pragma once

#include <stddef.h>

struct device;
struct proc;

struct hook_rec {
    struct hook_rec* hr_next;
    struct hook_rec** hr_prevp;  // the previous record's hr_next, or the head
    union {  // the list's kind of routine
        void (*hr_fn)(void*);
        void (*hr_procfn)(struct proc*, void*);
        void (*hr_forkfn)(struct proc* child, struct proc* parent);
        void (*hr_devfn)(struct device*);
    };
    void* hr_arg;
};

struct powerhook_rec {
    struct powerhook_rec* ph_next;
    struct powerhook_rec** ph_prevp;
    void (*ph_fn)(int why, void* arg);
    void* ph_arg;
    char ph_name[16];  // NUL-terminated, truncated
};

// Power-transition reasons.
#define PWR_RESUME 0
#define PWR_SUSPEND 1
#define PWR_STANDBY 2
#define PWR_SOFTRESUME 3
#define PWR_SOFTSUSPEND 4
#define PWR_SOFTSTANDBY 5

extern "C" {
extern int powerhook_debug;

void* shutdownhook_establish(void (*fn)(void*), void* arg);
void shutdownhook_disestablish(void* hook);
void doshutdownhooks(void);

void* mountroothook_establish(void (*fn)(struct device*), struct device* dev);
void mountroothook_disestablish(void* hook);
void domountroothook(struct device* dev);
void mountroothook_destroy(void);

void* exechook_establish(void (*fn)(struct proc*, void*), void* arg);
void exechook_disestablish(void* hook);
void doexechooks(struct proc* p);

void* exithook_establish(void (*fn)(struct proc*, void*), void* arg);
void exithook_disestablish(void* hook);
void doexithooks(struct proc* p);

void* forkhook_establish(void (*fn)(struct proc* child, struct proc* parent));
void forkhook_disestablish(void* hook);
void doforkhooks(struct proc* child, struct proc* parent);

void* critpollhook_establish(void (*fn)(void*), void* arg);
void critpollhook_disestablish(void* hook);

void* powerhook_establish(const char* name, void (*fn)(int why, void* arg), void* arg);
void powerhook_disestablish(void* hook);
void dopowerhooks(int why);

// The configuration lock: recursive for its owner, may sleep.
void kernconfig_lock_init(void);
void kernconfig_lock(void);
void kernconfig_unlock(void);
bool kernconfig_is_held(void);
}

// Runs the critical poll hooks; the console's polling loops call it (the
// same declaration as sys/cons.h's).
void docritpollhooks(void);
