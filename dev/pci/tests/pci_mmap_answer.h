// A machdep-scope listener that, for its lifetime, gives one answer to
// the request to map unmanaged PCI memory, for tests of who may map a
// device's registers and memory.
#pragma once

#include "kern/tests/kauth_test_support.h"
#include "sys/kauth.h"

class machdep_answer {
public:
    explicit machdep_answer(int answer) {
        kauth_test::scopes_up();
        answer_ = answer;
        li_ = kauth_listen_scope(KAUTH_SCOPE_MACHDEP, cb, nullptr);
    }
    ~machdep_answer() { kauth_unlisten_scope(li_); }
    machdep_answer(const machdep_answer&) = delete;
    machdep_answer& operator=(const machdep_answer&) = delete;

private:
    static int cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
        return action == KAUTH_MACHDEP_PCI_MMAP ? answer_ : KA_DEFER;
    }
    static inline int answer_;
    kauth_listener_t li_;
};
