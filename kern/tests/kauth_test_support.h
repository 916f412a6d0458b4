// Credentials for tests of code that asks the authorization scopes: the
// scopes brought up where start-up has not done it and, where the
// production models are not registered (host tests), a model of the
// tests' own that grants root; a thread acting as a given user, and a
// listener that denies one action whatever the other listeners answer.
#pragma once

#include <machine/cpu.h>

#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/module.h"

namespace kauth_test {

inline int defer_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return KA_DEFER; }

// The tests' own model grants root every system action, as the superuser
// model would, without taking that model's place among the modules.
inline int root_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KA_ALLOW : KA_DEFER;
}
inline secmodel_t test_model;
inline kauth_listener_t test_listener;

// The scopes and the registry, made here where start-up has not made them.
inline void scopes_up() {
    kauth_listener_t probe = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, defer_cb, nullptr);
    if (probe == nullptr) {
        kauth_init();
        secmodel_init();
    } else {
        kauth_unlisten_scope(probe);
    }
}

// The scopes and a model that grants root: the production models where
// they are registered (the test images start them), else the tests' own,
// so that a system request nobody allows is refused and root is allowed.
inline void models_up() {
    scopes_up();
    if (secmodel_lookup(SECMODEL_SUSER_ID) != nullptr) return;
    if (test_model == nullptr) {
        (void)secmodel_register(&test_model, "org.sorvik.tests.root", "Tests: root", nullptr, nullptr, nullptr);
        test_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, root_cb, nullptr);
    }
}

// Takes the tests' model away again.
inline void models_down() {
    if (test_model == nullptr) return;
    kauth_unlisten_scope(test_listener);
    (void)secmodel_deregister(test_model);
    test_model = nullptr;
    test_listener = nullptr;
}

// A private credential with every user and group id set to uid.
inline kauth_cred_t cred_of(uid_t uid) {
    scopes_up();
    kauth_cred_t c = kauth_cred_alloc();
    kauth_cred_setuid(c, uid);
    kauth_cred_seteuid(c, uid);
    kauth_cred_setsvuid(c, uid);
    kauth_cred_setgid(c, uid);
    kauth_cred_setegid(c, uid);
    kauth_cred_setsvgid(c, uid);
    // The user's own group is among its groups too, as after a login.
    const gid_t own = uid;
    (void)kauth_cred_setgroups(c, &own, 1, uid, UIO_SYSSPACE);
    return c;
}

constexpr uid_t kRoot = 0;
constexpr uid_t kUser = 1000;

// For its lifetime the thread l (the current one by default) acts as uid.
class acting_as {
public:
    explicit acting_as(uid_t uid, struct lwp* l = curlwp) : l_(l), saved_(l->l_cred), cred_(cred_of(uid)) {
        models_up();
        l_->l_cred = cred_;
    }
    ~acting_as() {
        l_->l_cred = saved_;
        kauth_cred_free(cred_);
    }
    acting_as(const acting_as&) = delete;
    acting_as& operator=(const acting_as&) = delete;
    kauth_cred_t cred() const { return cred_; }

private:
    struct lwp* l_;
    kauth_cred_t saved_;
    kauth_cred_t cred_;
};

// A thread whose user changes as a test goes on; its own credential comes
// back at the end.
class actor {
public:
    explicit actor(struct lwp* l = curlwp) : l_(l), saved_(l->l_cred) {}
    ~actor() { drop(); }
    actor(const actor&) = delete;
    actor& operator=(const actor&) = delete;
    void set(uid_t uid) {
        models_up();
        drop();
        cred_ = cred_of(uid);
        l_->l_cred = cred_;
    }

private:
    void drop() {
        l_->l_cred = saved_;
        if (cred_ != nullptr) kauth_cred_free(cred_);
        cred_ = nullptr;
    }
    struct lwp* l_;
    kauth_cred_t saved_;
    kauth_cred_t cred_ = nullptr;
};

// For its lifetime a system-scope listener gives answer to action, for
// request only unless that is -1.  One at a time.
class answering {
public:
    answering(int answer, int action, int request = -1) {
        models_up();
        answer_ = answer;
        action_ = action;
        request_ = request;
        li_ = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, cb, nullptr);
    }
    ~answering() { kauth_unlisten_scope(li_); }
    answering(const answering&) = delete;
    answering& operator=(const answering&) = delete;

private:
    static int cb(kauth_cred_t, kauth_action_t action, void*, void* a0, void*, void*, void*) {
        if (action != action_) return KA_DEFER;
        return request_ == -1 || reinterpret_cast<intptr_t>(a0) == request_ ? answer_ : KA_DEFER;
    }
    static inline int answer_, action_, request_;
    kauth_listener_t li_;
};

// A deny, which wins over root's allow.
class refusing : public answering {
public:
    explicit refusing(int action, int request = -1) : answering(KA_DENY, action, request) {}
};

}  // namespace kauth_test
