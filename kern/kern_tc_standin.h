// Declarations of the stand-ins the time-keeping code calls
// (kern/kern_tc_standin.cpp) until their owners exist.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct kauth_cred;

// The system scope's set-id core action.
#define KAUTH_SYSTEM_SETIDCORE 11

// The system scope's time action and its requests.
#define KAUTH_SYSTEM_TIME 14
#define KAUTH_REQ_SYSTEM_TIME_ADJTIME 18
#define KAUTH_REQ_SYSTEM_TIME_NTPADJTIME 19
#define KAUTH_REQ_SYSTEM_TIME_RTCOFFSET 20
#define KAUTH_REQ_SYSTEM_TIME_SYSTEM 21
#define KAUTH_REQ_SYSTEM_TIME_TIMECOUNTERS 22

extern "C" {
// 0 when allowed, else EPERM.  The stand-in refuses unless
// kauth_standin_allow is set (by a test), and refuses the action
// kauth_standin_refuse_action (-1: none) even then, for the request
// kauth_standin_refuse_request only unless that is -1.
int kauth_authorize_system(struct kauth_cred* cred, int action, int req, void* a1, void* a2, void* a3);
extern int kauth_standin_allow;
extern int kauth_standin_refuse_action;
extern int kauth_standin_refuse_request;

// Whether a thread still reads a counter detached at removals: its
// l_tcgen is nonzero and at most removals (walks alllwp under proc_lock).
bool tc_lwp_reading(unsigned removals);
}
