// The Kerberos authenticators: nicknames saved from reply verifiers (at
// most 64 a mount, the least recently used replaced), nickname
// authenticators, and the upcall rendezvous with the mount program.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <machine/cpu.h>

#include "host_threads.h"
#include "nfs/nfs.h"
#include "nfs/nfs_request.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "netinet/in.h"
#include "nfs/rpcv2.h"
#include "nfs/tests/nfs_host_env.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

using nfs_host::BareMount;
using nfs_host::Server;

struct NfsKerb : ::testing::Test {
    nfs_host::Env env;
    Server srv;
    BareMount m{srv};
    time_t saved_second = time_second;
    ~NfsKerb() override { time_second = saved_second; }

    // A reply verifier of len bytes (12: two time words and the nickname)
    // followed by one more word the cursor must land on.
    int save(uid_t uid, uint32_t nickname, int len = 12, uint32_t next = 0x4e455854) {
        std::vector<uint8_t> b;
        auto put = [&b](uint32_t w) {
            for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
        };
        for (int i = 0; i < len / 4; i++) put(i == 2 ? nickname : 0);
        put(next);
        struct mbuf* mrep = nfs_host::bytes_chain(b, 8);
        struct mbuf* md = mrep;
        char* dpos = mtod(mrep, char*);
        kauth_cred_t c = nfs_host::make_cred(uid, 100);
        const uint8_t key[2] = {static_cast<uint8_t>(uid), 0x5a};
        const int error = nfs_savenickauth(m.nmp, c, len, key, &md, &dpos, mrep);
        kauth_cred_free(c);
        if (error == 0) {
            struct nfsm_parse pc = {md, dpos};
            uint32_t* w = nullptr;
            EXPECT_EQ(nfsm_dissect(&pc, 4, &w), 0);
            if (w != nullptr) {
                EXPECT_EQ(ntohl(*w), next) << "the cursor stands after the verifier";
            }
            m_freem(mrep);
        }
        return error;
    }
    // The nickname authenticator of uid: 0 and the nickname, or EACCES.
    int nick(uid_t uid, uint32_t* nickname, uint32_t verf[4] = nullptr) {
        kauth_cred_t c = nfs_host::make_cred(uid, 100);
        char* auth = nullptr;
        int len = 0;
        uint32_t v[4] = {~0u, ~0u, ~0u, ~0u};
        const int error = nfs_getnickauth(m.nmp, c, &auth, &len, reinterpret_cast<char*>(v), sizeof v);
        kauth_cred_free(c);
        if (error == 0) {
            EXPECT_EQ(len, 8);
            uint32_t w[2];
            memcpy(w, auth, 8);
            EXPECT_EQ(ntohl(w[0]), static_cast<uint32_t>(RPCAKN_NICKNAME));
            *nickname = ntohl(w[1]);
            kmem_free(auth, 8);
            if (verf != nullptr) memcpy(verf, v, sizeof v);
        }
        return error;
    }
};

// 64 nicknames a mount; the 65th replaces the least recently used one,
// and using a nickname makes it the most recently used.
TEST_F(NfsKerb, SixtyFifthNicknameReplacesTheLeastRecentlyUsed) {
    time_second = 100;  // within the clock skew of the zero time stamps
    for (uid_t uid = 1; uid <= 64; uid++) ASSERT_EQ(save(uid, 1000 + uid), 0);
    EXPECT_EQ(m.nmp->nm_numuids, 64);
    uint32_t n = 0;
    ASSERT_EQ(nick(1, &n), 0);  // uid 1 is now the most recent
    EXPECT_EQ(n, 1001u);
    ASSERT_EQ(save(65, 1065), 0);
    EXPECT_EQ(m.nmp->nm_numuids, 64);
    EXPECT_EQ(nick(2, &n), EACCES) << "uid 2 was the least recently used";
    for (uid_t uid : {1u, 3u, 64u, 65u}) {
        ASSERT_EQ(nick(uid, &n), 0) << uid;
        EXPECT_EQ(n, 1000 + uid);
    }
}

TEST_F(NfsKerb, VerifiersThatSaveNothing) {
    uint32_t n;
    time_second = 10000;  // more than 300 s from the (zero) time stamp
    EXPECT_EQ(save(7, 77), 0);
    EXPECT_EQ(nick(7, &n), EACCES);
    time_second = 100;
    EXPECT_EQ(save(7, 77, 8), 0) << "any length but 12 is skipped";
    EXPECT_EQ(save(7, 77, 20), 0);
    EXPECT_EQ(nick(7, &n), EACCES);
    EXPECT_EQ(m.nmp->nm_numuids, 0);
    // A length past the reply: a parse error, the reply freed.
    struct mbuf* mrep = nfs_host::bytes_chain(std::vector<uint8_t>(8, 0));
    struct mbuf* md = mrep;
    char* dpos = mtod(mrep, char*);
    kauth_cred_t c = nfs_host::make_cred(7, 100);
    const uint8_t key[2] = {};
    EXPECT_EQ(nfs_savenickauth(m.nmp, c, 12, key, &md, &dpos, mrep), EBADRPC);
    mrep = nfs_host::bytes_chain(std::vector<uint8_t>(8, 0));
    md = mrep;
    dpos = mtod(mrep, char*);
    EXPECT_EQ(nfs_savenickauth(m.nmp, c, -4, key, &md, &dpos, mrep), EBADRPC);
    kauth_cred_free(c);
}

// A nickname lasts 30 minutes; its verifiers carry a time stamp that
// always moves on, and zero time words without a cipher.
TEST_F(NfsKerb, NicknameExpiresAndItsTimeStampAdvances) {
    time_second = 100;
    ASSERT_EQ(save(9, 99), 0);
    uint32_t n;
    uint32_t verf[4];
    ASSERT_EQ(nick(9, &n, verf), 0);
    EXPECT_EQ(ntohl(verf[0]), static_cast<uint32_t>(RPCAKN_NICKNAME));
    EXPECT_EQ(verf[1] | verf[2] | verf[3], 0u);
    struct nfs_nickuid* nu = m.nmp->nm_uidlruhead.tqh_first;
    ASSERT_NE(nu, nullptr);
    const struct timeval t1 = nu->nu_timestamp;
    ASSERT_EQ(nick(9, &n), 0);
    const struct timeval t2 = nu->nu_timestamp;
    EXPECT_TRUE(t2.tv_sec > t1.tv_sec || (t2.tv_sec == t1.tv_sec && t2.tv_usec > t1.tv_usec));
    time_second = 100 + 1800;
    EXPECT_EQ(nick(9, &n), 0);
    time_second = 100 + 1801;
    EXPECT_EQ(nick(9, &n), EACCES);
}

// The upcall: a client thread publishes its request when the mount
// program waits, and takes the authenticator, verifier and key it fills
// in; a failure reported by the program is EAUTH.
TEST_F(NfsKerb, UpcallRendezvousWithTheMountProgram) {
    struct Program {
        struct nfs_mount_state* nmp;
        bool fail;
        uid_t seen = 0;
    };
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        Program prog{m.nmp, fail};
        struct lwp* program = host::thread_start(
            "mount program",
            [](void* p) {
                auto* pr = static_cast<Program*>(p);
                struct nfs_mount_state* nmp = pr->nmp;
                mutex_enter(&nmp->nm_lock);
                nmp->nm_iflag |= NFSMNT_WAITAUTH;
                wakeup(&nmp->nm_authuid);
                while (nmp->nm_authstr == nullptr) (void)mtsleep(&nmp->nm_authstr, 24, "prog", 0, &nmp->nm_lock);
                pr->seen = nmp->nm_authuid;
                if (pr->fail) {
                    nmp->nm_iflag |= NFSMNT_AUTHERR;
                } else {
                    memset(nmp->nm_authstr, 0xab, 24);
                    nmp->nm_authlen = 24;
                    memset(nmp->nm_verfstr, 0xcd, 8);
                    nmp->nm_verflen = 8;
                    nmp->nm_key[0] = 0x12;
                    nmp->nm_key[1] = 0x34;
                }
                nmp->nm_iflag |= NFSMNT_HASAUTH;
                wakeup(&nmp->nm_authlen);
                mutex_exit(&nmp->nm_lock);
            },
            &prog, PRI_KERNEL);
        m.nmp->nm_iflag &= ~NFSMNT_WAITAUTH;
        kauth_cred_t c = nfs_host::make_cred(4242, 100);
        char* auth = nullptr;
        int auth_len = 0;
        char verf[16] = {};
        int verf_len = sizeof verf;
        uint8_t key[2] = {};
        const int error = nfs_getauth(m.nmp, nullptr, c, &auth, &auth_len, verf, &verf_len, key);
        kauth_cred_free(c);
        nfs_host::join({program});
        EXPECT_EQ(prog.seen, 4242u);
        EXPECT_NE(m.nmp->nm_iflag & NFSMNT_WAITAUTH, 0) << "ready for the next exchange";
        EXPECT_EQ(m.nmp->nm_iflag & (NFSMNT_HASAUTH | NFSMNT_AUTHERR), 0);
        if (fail) {
            EXPECT_EQ(error, EAUTH);
            EXPECT_EQ(auth, nullptr);
            continue;
        }
        ASSERT_EQ(error, 0);
        EXPECT_EQ(auth_len, 24);
        EXPECT_EQ(static_cast<uint8_t>(auth[23]), 0xab);
        EXPECT_EQ(verf_len, 8);
        EXPECT_EQ(static_cast<uint8_t>(verf[7]), 0xcd);
        EXPECT_EQ(key[0], 0x12);
        EXPECT_EQ(key[1], 0x34);
        kmem_free(auth, NFS_KERBAUTHBUF);
    }
}

}  // namespace
