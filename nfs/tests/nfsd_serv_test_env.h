// The NFS server's handlers on the host: a tmpfs root exported to every
// client (root keeping its identity), a socket record of a chosen type,
// calls built with the client's call header, admitted by nfs_getreq from
// a client at a reserved port and answered with the export list
// read-locked as the server threads do, and the replies as words.
#pragma once

#include <string.h>

#include <vector>

#include "netinet/in.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/rpcv2.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "sys/socketvar.h"
#include "sys/syscallargs_vfs1.h"
#include "vfs/tests/syscalls_test_env.h"

namespace nfsd_test {

using nfs_test::Bytes;
using nfs_test::Words;

// A reply as words: xid, REPLY, the accept (or deny) words, the NFS
// status and the body.
struct reply {
    int ret = -1;  // the handler's result
    Words w;
    Bytes b;
    uint32_t accept() const { return w.size() > 5 && w[2] == RPC_MSGACCEPTED ? w[5] : ~0u; }
    uint32_t status() const { return w.size() > 6 ? w[6] : ~0u; }
    Words body() const { return w.size() > 7 ? Words(w.begin() + 7, w.end()) : Words{}; }
    Bytes body_bytes() const { return b.size() > 28 ? Bytes(b.begin() + 28, b.end()) : Bytes{}; }
};

inline Words with(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class NfsdServ : public fscalls_test::tmpfs_root {
protected:
    struct socket so = {};
    struct nfsrv_socket slp = {};
    struct mbuf* nam = nullptr;  // the client: 198.51.100.2, port 1000
    unsigned mb0 = 0, mcl0 = 0;

    void SetUp() override {
        // The root's set-up boots the page allocator again for each test.
        uvm = {};
        tmpfs_root::SetUp();
        nfs_test::mbufs_up();
        static bool exports_up = false;
        if (!exports_up) netexport_init();
        exports_up = true;
        so.so_type = SOCK_DGRAM;
        slp.ns_so = &so;
        nam = client(1000);
        export_root(false);
        mb0 = nfs_test::pool_out(mb_cache);
        mcl0 = nfs_test::pool_out(mcl_cache);
    }
    void TearDown() override {
        EXPECT_EQ(nfs_test::pool_out(mb_cache), mb0) << "mbufs not returned";
        EXPECT_EQ(nfs_test::pool_out(mcl_cache), mcl0) << "clusters not returned";
        m_freem(nam);
        netexport_unmount(mp);
        tmpfs_root::TearDown();
    }

    // Exports the root's file system to every client, read-only or not.
    void export_root(bool rdonly) {
        ASSERT_EQ(netexport_set(mp, nullptr), 0);
        struct export_request ep = {};
        ep.ex_flags = MNT_EXPORTED | (rdonly ? MNT_EXRDONLY : 0);
        ep.ex_anon.cr_uid = 0;
        ep.ex_anon.cr_gid = 0;
        ASSERT_EQ(netexport_set(mp, &ep), 0);
    }

    static struct mbuf* client(uint16_t port) {
        struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
        struct sockaddr_in sin = {};
        sin.sin_length = sizeof sin;
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(0xc6336402u);
        memcpy(mtod(m, void*), &sin, sizeof sin);
        m->m_len = sizeof sin;
        return m;
    }

    // The handle of path (a final link not followed): version 3 its
    // length and bytes, version 2 the 32 bytes.
    static Words fh_words(const char* path, bool v3) {
        struct vnode* vp = nullptr;
        EXPECT_EQ(namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0) << path;
        if (vp == nullptr) return {};
        uint8_t buf[NFSX_V3FHMAX] = {};
        size_t size = sizeof buf;
        EXPECT_EQ(vfs_composefh(vp, reinterpret_cast<fhandle_t*>(buf), &size), 0);
        vrele(vp);
        Words w;
        if (v3) w.push_back(static_cast<uint32_t>(size));
        size_t n = v3 ? size : NFSX_V2FH;
        for (size_t i = 0; i < n; i += 4) {
            uint32_t x;
            memcpy(&x, buf + i, 4);
            w.push_back(ntohl(x));
        }
        return w;
    }

    // Admits the call in m as the dispatcher would and runs its handler.
    reply serve(struct mbuf* m) {
        struct nfsrv_request nd = {};
        nd.nd_mrep = m;
        nd.nd_md = m;
        nd.nd_dpos = mtod(m, char*);
        struct nfsd_thread nfsd = {};
        reply r;
        EXPECT_EQ(nfs_getreq(&nd, &nfsd, 1), 0);
        if (nd.nd_mrep == nullptr) return r;
        nd.nd_nam = nam;
        struct mbuf* mrq = nullptr;
        netexport_rdlock();
        r.ret = nfsrv3_procs[nd.nd_procnum](&nd, &slp, curlwp, &mrq);
        netexport_rdunlock();
        EXPECT_EQ(nd.nd_mrep, nullptr) << "the request chain is freed";
        if (r.ret == 0) {
            r.w = nfs_test::words_of(mrq);
            r.b = nfs_test::flat(mrq);
            m_freem(mrq);
        } else {
            EXPECT_EQ(mrq, nullptr) << "no reply to a dropped call";
        }
        if (nd.nd_cr != nullptr) kauth_cred_free(nd.nd_cr);
        return r;
    }

    // A call of the generic procedure proc by uid, its arguments cut into
    // pieces of that many bytes (0: one mbuf).
    reply call(int proc, bool v3, const Words& args, int piece = 0, uid_t uid = 0) {
        return serve(head(proc, v3, nfs_test::bytes_of_words(args), piece, uid));
    }
    // The same with arguments of any length, whole words or not.
    reply call_bytes(int proc, bool v3, const Bytes& args, int piece = 0) {
        return serve(head(proc, v3, args, piece, 0));
    }

    // A version 2 call of a number that has no generic procedure.
    reply call_raw_v2(uint32_t v2proc, const Words& args) {
        struct mbuf* m = head(NFSPROC_NULL, false, nfs_test::bytes_of_words(args), 0, 0);
        mtod(m, uint32_t*)[5] = htonl(v2proc);
        return serve(m);
    }

    static void set_text(struct vnode* vp, bool on) NO_THREAD_SAFETY_ANALYSIS {
        mutex_enter(vp->v_interlock);
        if (on)
            vp->v_iflag |= VI_TEXT;
        else
            vp->v_iflag &= ~VI_TEXT;
        mutex_exit(vp->v_interlock);
    }

private:
    static struct mbuf* head(int proc, bool v3, const Bytes& args, int piece, uid_t uid) {
        kauth_cred_t cr = kauth_test::cred_of(uid);
        struct mbuf* body = args.empty() ? nullptr : nfs_test::chain_bytes(args, piece);
        struct mbuf* last = nullptr;
        uint32_t xid = 0;
        struct mbuf* m = nfsm_rpchead(cr, v3 ? NFSMNT_NFSV3 : 0, proc, RPCX_UNIXCRED(1), body,
                                      static_cast<int>(args.size()), &last, &xid);
        kauth_cred_free(cr);
        return m;
    }
};

}  // namespace nfsd_test
