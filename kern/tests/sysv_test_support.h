// Helpers of the System V host tests: the message calls through their
// handlers with this system's record (a 32-bit type before the text), the
// export read back little-endian, and the message tables brought up once.
#pragma once

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "sys/errno.h"
#include "sys/ipc.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/msg.h"
#include "sys/syscallargs_msg.h"
#include "sys/sysctl.h"

namespace sysv_test {

inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

// __sysctl as the calling thread's process makes it: its credential
// decides whether a write is let through.
inline int sysctl(std::vector<int> name, void* oldv, size_t* oldlenp, const void* newv, size_t newlen) {
    const struct sys___sysctl_args a = {name.data(), static_cast<u_int>(name.size()), oldv, oldlenp, newv, newlen};
    register_t rv = 0;
    return sys___sysctl(curlwp, &a, &rv);
}

// The number start-up gave the kern.ipc leaf of that name, or -1.
inline int ipc_node(const char* leaf) {
    struct sysctlnode q = {};
    q.sysctl_flags = SYSCTL_VERSION;
    static struct sysctlnode kids[32];
    size_t len = sizeof kids;
    if (sysctl({1, KERN_SYSVIPC, SYSCTL_OP_QUERY}, kids, &len, &q, sizeof q) != 0) return -1;
    for (size_t i = 0; i < len / sizeof kids[0]; i++)
        if (strcmp(kids[i].sysctl_name, leaf) == 0) return kids[i].sysctl_num;
    return -1;
}

inline void msg_up() {
    kauth_test::models_up();
    static bool done = false;
    if (!done) {
        msginit();
        done = true;
    }
}

inline int msgget(key_t key, int flags, int* id) {
    struct sys_msgget_args a{};
    SCARG(&a, key) = key;
    SCARG(&a, msgflg) = flags;
    register_t rv = -1;
    const int error = sys_msgget(curlwp, &a, &rv);
    *id = static_cast<int>(rv);
    return error;
}

inline int msgsnd(int id, int32_t type, const std::string& text, int flags = IPC_NOWAIT) {
    std::vector<uint8_t> b(4 + text.size());
    memcpy(b.data(), &type, 4);
    memcpy(b.data() + 4, text.data(), text.size());
    struct sys_msgsnd_args a{};
    SCARG(&a, msqid) = id;
    SCARG(&a, msgp) = b.data();
    SCARG(&a, msgsz) = text.size();
    SCARG(&a, msgflg) = flags;
    register_t rv = 0;
    return sys_msgsnd(curlwp, &a, &rv);
}

struct received {
    int error;
    int32_t type;
    std::string text;
};

inline received msgrcv(int id, size_t size, long type, int flags = IPC_NOWAIT) {
    std::vector<uint8_t> b(4 + size + 16, 0xee);
    struct sys_msgrcv_args a{};
    SCARG(&a, msqid) = id;
    SCARG(&a, msgp) = b.data();
    SCARG(&a, msgsz) = size;
    SCARG(&a, msgtyp) = type;
    SCARG(&a, msgflg) = flags;
    register_t rv = -1;
    received r{};
    r.error = sys_msgrcv(curlwp, &a, &rv);
    if (r.error == 0) {
        memcpy(&r.type, b.data(), 4);
        r.text.assign(reinterpret_cast<const char*>(b.data() + 4), static_cast<size_t>(rv));
        // Nothing is written past the bytes reported.
        for (size_t i = 4 + static_cast<size_t>(rv); i < b.size(); i++)
            if (b[i] != 0xee) r.error = -100;
    }
    return r;
}

inline int msgctl(int id, int cmd, struct msqid_ds* ds) {
    struct sys___msgctl50_args a{};
    SCARG(&a, msqid) = id;
    SCARG(&a, cmd) = cmd;
    SCARG(&a, buf) = ds;
    register_t rv = 0;
    return sys___msgctl50(curlwp, &a, &rv);
}

// kern.ipc.sysvipc_info.<name> through its handler; the length in and out.
inline int sysvipc_info(int name, void* buf, size_t* len, u_int namelen = 1) {
    const int mib[2] = {name, 0};
    return sysctl_kern_sysvipc(mib, namelen, buf, len, nullptr, 0, mib, curlwp, nullptr);
}

// The ids of the queues now allocated, from the export.
inline std::vector<int> queue_ids() {
    size_t len = 0;
    (void)sysvipc_info(KERN_SYSVIPC_MSG_INFO, nullptr, &len);
    std::vector<uint8_t> b(len);
    (void)sysvipc_info(KERN_SYSVIPC_MSG_INFO, b.data(), &len);
    std::vector<int> ids;
    for (size_t off = SYSVIPC_MSG_HDRSIZE, i = 0; off + SYSVIPC_MSG_RECSIZE <= len;
         off += SYSVIPC_MSG_RECSIZE, i++) {
        const uint8_t* r = b.data() + off;
        if (get64(r + 40) != 0) ids.push_back(ipc_id(r[28] | r[29] << 8, static_cast<unsigned>(i)));
    }
    return ids;
}

// Every test starts with the start-up tables and acts as an ordinary
// user; it ends by removing what it left and checking that no segment or
// header went missing.
class MsgTest : public ::testing::Test {
protected:
    kauth_cred_t saved_ = nullptr;
    kauth_cred_t user_ = nullptr;
    kauth_cred_t root_ = nullptr;

    void SetUp() override {
        msg_up();
        saved_ = curlwp->l_cred;
        user_ = kauth_test::cred_of(kauth_test::kUser);
        root_ = kauth_test::cred_of(kauth_test::kRoot);
        curlwp->l_cred = user_;
    }
    void TearDown() override {
        curlwp->l_cred = root_;
        for (int id : queue_ids())
            EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
        if (msginfo.msgmni != 40 || msginfo.msgseg != 2048) {
            EXPECT_EQ(msgrealloc(40, 2048), 0);
        }
        EXPECT_EQ(nfree_msgmaps, msginfo.msgseg);
        EXPECT_EQ(msg_waiters, 0);
        curlwp->l_cred = saved_;
        kauth_cred_free(user_);
        kauth_cred_free(root_);
    }
    void as_root() { curlwp->l_cred = root_; }
    void as_user() { curlwp->l_cred = user_; }
    int make(int mode = 0600, key_t key = IPC_PRIVATE) {
        int id = -1;
        EXPECT_EQ(msgget(key, IPC_CREAT | mode, &id), 0);
        return id;
    }
};

}  // namespace sysv_test
