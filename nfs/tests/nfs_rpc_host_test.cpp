// The RPC messages on the host: the client's call header word by word,
// transaction ids, the server's admission of calls (from whole and from
// badly fragmented chains), its reply headers and status maps.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kern/tests/kauth_test_support.h"
#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "nfs/xdr_subs.h"
#include "sys/kauth.h"
#include "sys/mbuf.h"
#include "tests/host/host_kernel.h"

namespace {

using nfs_test::Words;
using nfs_test::chain_of;
using nfs_test::flat;
using nfs_test::words_of;

// The counter is seeded from the fast generator at first use; here it
// starts where each test says.
class NfsRpc : public nfs_test::MsgTest {
protected:
    void SetUp() override {
        MsgTest::SetUp();
        nfs_xid = 0x1000;
    }
};

// The caller owns the credential and releases it with kauth_cred_free.
kauth_cred_t cred_with(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    kauth_cred_t c = kauth_test::cred_of(uid);
    kauth_cred_setegid(c, gid);
    EXPECT_EQ(kauth_cred_setgroups(c, groups.data(), groups.size(), uid, UIO_SYSSPACE), 0);
    return c;
}

// ---- The call header.

TEST_F(NfsRpc, CallHeaderGoldenWords) {
    kauth_cred_t cr = cred_with(1000, 100, {100, 5, 7});
    struct mbuf* body = chain_of({0xdeadbeef, 0x01020304});
    struct mbuf* last = nullptr;
    uint32_t xid = 0;
    nfs_xid = 0x1233;
    // The credential size is worked out by the caller from the number of groups, and 8 is the byte
    // length of the two-word body.
    struct mbuf* m =
        nfsm_rpchead(cr, NFSMNT_NFSV3, NFSPROC_LOOKUP, RPCX_UNIXCRED(3), body, 8, &last, &xid);
    // The counter is advanced before use, so 0x1233 gives 0x1234. The credential length 32 is
    // eight words: five fixed ones, ending with the group count, and three groups. Two zero words
    // of verifier follow, then the body.
    Words want = {0x1234, 0, 2, 100003, 3, 3, 1, 32, 0, 0, 1000, 100, 3, 100, 5, 7, 0, 0, 0xdeadbeef, 0x01020304};
    EXPECT_EQ(words_of(m), want);
    // The id is handed back in network order, just as it stands in the message.
    EXPECT_EQ(xid, htonl(0x1234u));
    // 18 header words make 72 bytes, and the body adds 8.
    EXPECT_EQ(m->m_pkthdr.pktlen, 80);
    EXPECT_EQ(m->m_pkthdr.rcvif, nullptr);
    // The body is linked behind the header, not copied, so freeing m frees it too.
    EXPECT_EQ(last->m_next, body);
    // The header ends at the end of the packet-header area, leaving the
    // room in front of it to the transport's headers.
    EXPECT_EQ(m->m_len, 72);
    EXPECT_EQ(m->m_data + m->m_len, m->m_pktdat + MHLEN);
    m_freem(m);
    kauth_cred_free(cr);
}

// With no version 3 flag the header names version 2 and the generic procedure is translated.
// READDIRPLUS, ACCESS and COMMIT, which version 2 lacks, go out as 3, and MKNOD goes out as 9, the
// number of version 2's CREATE.
TEST_F(NfsRpc, CallHeaderVersion2Procedures) {
    struct row {
        int generic;
        uint32_t sent;
    } rows[] = {
        {NFSPROC_READDIRPLUS, 3}, {NFSPROC_MKNOD, 9},   {NFSPROC_LOOKUP, 4}, {NFSPROC_ACCESS, 3},
        {NFSPROC_WRITE, 8},       {NFSPROC_MKDIR, 14},  {NFSPROC_FSSTAT, 17}, {NFSPROC_COMMIT, 3},
    };
    // This credential has one group, but the size passed below allows for none. The header then
    // has 15 words and a credential length of 20, so the size argument decides how many groups are
    // sent.
    kauth_cred_t cr = cred_with(0, 0, {0});
    for (const row& r : rows) {
        struct mbuf* last;
        uint32_t xid;
        struct mbuf* m = nfsm_rpchead(cr, 0, r.generic, RPCX_UNIXCRED(0), nullptr, 0, &last, &xid);
        Words w = words_of(m);
        ASSERT_EQ(w.size(), 15u);
        EXPECT_EQ(w[4], 2u) << r.generic;
        EXPECT_EQ(w[5], r.sent) << r.generic;
        EXPECT_EQ(w[7], 20u);
        m_freem(m);
    }
    kauth_cred_free(cr);
}

// Sixteen groups still make one contiguous header in the first mbuf.
TEST_F(NfsRpc, CallHeaderSixteenGroups) {
    std::vector<gid_t> g;
    for (gid_t i = 0; i < 16; i++) g.push_back(200 + i);
    kauth_cred_t cr = cred_with(7, 8, g);
    struct mbuf* last;
    uint32_t xid;
    struct mbuf* m = nfsm_rpchead(cr, NFSMNT_NFSV3, NFSPROC_GETATTR, RPCX_UNIXCRED(16), nullptr, 0, &last, &xid);
    // The last mbuf being the first shows that the header was not split.
    EXPECT_EQ(last, m);
    // 40 bytes are the ten words around the credential body: six of call, two of flavour and
    // length, two of verifier. The body is 5 + 16 = 21 words, or 84 bytes.
    EXPECT_EQ(m->m_len, 40 + 84);
    Words w = words_of(m);
    EXPECT_EQ(w[12], 16u);
    for (unsigned i = 0; i < 16; i++) EXPECT_EQ(w[13 + i], 200 + i);
    m_freem(m);
    kauth_cred_free(cr);
}

// An independent decoder reads the header as RPC over UDP to port 2049:
// the xid, the caller's ids and the procedure where it expects them, and
// nothing malformed in the LOOKUP arguments behind them.
std::string tshark_fields(const nfs_test::Bytes& rpc, const char* fields) {
    nfs_test::Bytes pkt = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6, 0x08, 0x00};
    // Each length includes its own header and all that follows it: a 92-byte message gives a
    // udp_len of 100 and an ip_len of 120.
    const size_t udp_len = 8 + rpc.size(), ip_len = 20 + udp_len;
    const uint8_t ip[20] = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 1, 0, 0, 64, 17, 0, 0,
                            192, 0, 2, 2, 192, 0, 2, 1};
    pkt.insert(pkt.end(), ip, ip + 20);
    const uint8_t udp[8] = {0x03, 0x20, 0x08, 0x01, uint8_t(udp_len >> 8), uint8_t(udp_len), 0, 0};
    pkt.insert(pkt.end(), udp, udp + 8);
    pkt.insert(pkt.end(), rpc.begin(), rpc.end());
    char path[] = "/tmp/nfs_rpc_pcapXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The stream takes over the descriptor, so the fclose below closes both. It also flushes the
    // packet, which must be on disk before tshark opens the path.
    FILE* f = fdopen(fd, "wb");
    // These words are written in host byte order; a capture reader works out the order from the
    // first one.
    const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    // The stored and original lengths are equal, marking the packet as captured whole.
    const uint32_t rh[4] = {0, 0, uint32_t(pkt.size()), uint32_t(pkt.size())};
    fwrite(gh, sizeof gh, 1, f);
    fwrite(rh, sizeof rh, 1, f);
    fwrite(pkt.data(), pkt.size(), 1, f);
    fclose(f);
    // The port is tied to the RPC decoder explicitly, and the separator is quoted because the
    // shell would take a bare bar as a pipe. Error output is dropped, so a failure shows up in the
    // exit status below.
    std::string cmd = std::string("tshark -r ") + path + " -d udp.port==2049,rpc -T fields -E \"separator=|\" " + fields +
                      " 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << "tshark cannot run";
    if (p != nullptr) {
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
        // popen succeeds once the shell starts, even if tshark is missing; that case appears here
        // as a nonzero exit status.
        EXPECT_EQ(pclose(p), 0) << "tshark failed (is it installed?)";
    }
    // tshark opens the file by name, so it can go only after pclose has waited for the command to
    // finish.
    unlink(path);
    return out;
}

TEST_F(NfsRpc, CallHeaderDecodedByTshark) {
    kauth_cred_t cr = cred_with(1000, 100, {100, 5, 7});
    // LOOKUP3args: an 8-byte handle and the name "abc".
    struct mbuf* body = chain_of({8, 0x01020304, 0x05060708, 3, 0x61626300});
    struct mbuf* last;
    uint32_t xid;
    // One below the id expected in the output, since the counter is advanced before use.
    nfs_xid = 0x4a4a4a49;
    struct mbuf* m = nfsm_rpchead(cr, NFSMNT_NFSV3, NFSPROC_LOOKUP, RPCX_UNIXCRED(3), body, 20, &last, &xid);
    // The malformed field comes last and is expected to be empty, which is why the expected line
    // ends in a bar.
    std::string got = tshark_fields(flat(m), "-e rpc.xid -e rpc.auth.uid -e rpc.auth.gid -e nfs.procedure_v3 "
                                             "-e nfs.name -e _ws.malformed");
    // The gid, then the groups.
    EXPECT_EQ(got, "0x4a4a4a4a|1000|100,100,5,7|3|abc|\n");
    m_freem(m);
    kauth_cred_free(cr);
}

// ---- Transaction ids.

TEST_F(NfsRpc, XidSkipsZero) {
    // The first call returns the largest value. The next increment wraps to 0, which is passed
    // over, so 1 follows.
    nfs_xid = 0xfffffffeu;
    EXPECT_EQ(nfs_getxid(), htonl(0xffffffffu));
    EXPECT_EQ(nfs_getxid(), htonl(1u));
    EXPECT_EQ(nfs_getxid(), htonl(2u));
}

// ---- Admitting calls.

// A call: xid 0x55, CALL, then the rest as given.
Words call_words(uint32_t rpcvers, uint32_t prog, uint32_t vers, uint32_t proc, const Words& auth) {
    // auth supplies both credential and verifier. The marker pushed last lets run_getreq check
    // that parsing stopped exactly at the arguments.
    Words w = {0x55, 0, rpcvers, prog, vers, proc};
    w.insert(w.end(), auth.begin(), auth.end());
    w.push_back(0xa1a2a3a4);  // first argument word
    return w;
}

// Builds a Unix credential and a null verifier whose lengths agree with their contents, so a row
// breaks one limit at a time. A 256-byte name gives a body of 2 + 64 + 3 = 69 words, or 276 bytes,
// well short of the 401 refused as a credential length.
Words unix_auth(uint32_t uid, uint32_t gid, const Words& groups, uint32_t namelen = 0, uint32_t verflen = 0) {
    Words body = {0, namelen};
    // XDR pads to whole words: names of 255 and 256 bytes both fill 64 words and differ in the
    // length word alone.
    for (uint32_t i = 0; i < (namelen + 3) / 4; i++) body.push_back(0x6e6e6e6e);
    body.push_back(uid);
    body.push_back(gid);
    body.push_back(static_cast<uint32_t>(groups.size()));
    body.insert(body.end(), groups.begin(), groups.end());
    Words w = {RPCAUTH_UNIX, static_cast<uint32_t>(body.size() * 4)};
    w.insert(w.end(), body.begin(), body.end());
    w.push_back(RPCAUTH_NULL);
    w.push_back(verflen);
    for (uint32_t i = 0; i < (verflen + 3) / 4; i++) w.push_back(0);
    return w;
}

// The ticket length is written as given and does not affect how many words follow, so it can
// contradict credlen. credlen must be at least 8, as the subtraction is unsigned. For 24 there are
// four filler words: a 10-byte ticket padded to 12, and one word more.
Words kerb_full(uint32_t ticklen, uint32_t credlen, uint32_t verf_kind = 0) {
    Words w = {RPCAUTH_KERB4, credlen, RPCAKN_FULLNAME, ticklen};
    for (uint32_t i = 0; i < (credlen - 8) / 4; i++) w.push_back(0x74000000 + i);
    // The verifier's 16 bytes are its kind and three more words.
    w.insert(w.end(), {RPCAUTH_KERB4, 16, verf_kind, 0x76000001, 0x76000002, 0x76000003});
    return w;
}

// A nonzero error means the message was thrown away and leaves nothing to answer. With error 0, a
// nonzero repstat is a refusal that still gets a reply, and procnum is then NFSPROC_NOOP.
struct getreq_row {
    const char* name;
    Words msg;
    int error;        // nfs_getreq's result
    int repstat;      // with error 0
    int procnum;
};

// The procedure rows sit at the edges: 18 and 22 are the first numbers past the last procedure of
// versions 2 and 3. Version 2 numbers come back as generic ones, so its LOOKUP, 4 on the wire,
// yields NFSPROC_LOOKUP. The null procedure is accepted with a meaningless credential, so its
// credential is not judged.
std::vector<getreq_row> getreq_rows() {
    Words ok = unix_auth(1000, 100, {100, 5});
    Words g17;
    for (uint32_t i = 0; i < 17; i++) g17.push_back(i);
    Words big_cred = {RPCAUTH_UNIX, 401};
    return {
        {"v3 getattr", call_words(2, NFS_PROG, 3, 1, ok), 0, 0, NFSPROC_GETATTR},
        {"v2 lookup", call_words(2, NFS_PROG, 2, NFSV2PROC_LOOKUP, ok), 0, 0, NFSPROC_LOOKUP},
        {"v2 root", call_words(2, NFS_PROG, 2, NFSV2PROC_ROOT, ok), 0, 0, NFSPROC_NOOP},
        {"rpc version 3", call_words(3, NFS_PROG, 3, 1, ok), 0, NFSERR_RPCMISMATCH, NFSPROC_NOOP},
        {"program 100004", call_words(2, 100004, 3, 1, ok), 0, NFSERR_PROGUNAVAIL, NFSPROC_NOOP},
        {"version 4", call_words(2, NFS_PROG, 4, 1, ok), 0, NFSERR_PROGMISMATCH, NFSPROC_NOOP},
        {"v2 procedure 18", call_words(2, NFS_PROG, 2, 18, ok), 0, NFSERR_PROCUNAVAIL, NFSPROC_NOOP},
        {"v3 procedure 22", call_words(2, NFS_PROG, 3, 22, ok), 0, NFSERR_PROCUNAVAIL, NFSPROC_NOOP},
        {"null with garbage", call_words(2, NFS_PROG, 3, 0, {99, 7, 1}), 0, 0, NFSPROC_NULL},
        {"17 groups", call_words(2, NFS_PROG, 3, 1, unix_auth(1, 1, g17)), EBADRPC, 0, 0},
        {"256-byte machine name", call_words(2, NFS_PROG, 3, 1, unix_auth(1, 1, {}, 256)), EBADRPC, 0, 0},
        {"255-byte machine name", call_words(2, NFS_PROG, 3, 1, unix_auth(1, 1, {}, 255)), 0, 0, 1},
        {"401-byte credential", call_words(2, NFS_PROG, 3, 1, big_cred), EBADRPC, 0, 0},
        {"401-byte verifier", call_words(2, NFS_PROG, 3, 1, unix_auth(1, 1, {}, 0, 401)), EBADRPC, 0, 0},
        {"400-byte verifier", call_words(2, NFS_PROG, 3, 1, unix_auth(1, 1, {}, 0, 400)), 0, 0, 1},
        {"short credential", {0x55, 0, 2, NFS_PROG, 3, 1, RPCAUTH_UNIX, 8, 0}, EBADRPC, 0, 0},
        {"not a call", {0x55, 1, 2, NFS_PROG, 3, 1}, EBADRPC, 0, 0},
        {"null flavour", call_words(2, NFS_PROG, 3, 1, {RPCAUTH_NULL, 0, 0, 0}), 0,
         NFSRV_AUTHERR | AUTH_REJECTCRED, NFSPROC_NOOP},
        {"kerberos nickname", call_words(2, NFS_PROG, 3, 1, {RPCAUTH_KERB4, 8, RPCAKN_NICKNAME, 1000,
                                                            RPCAUTH_KERB4, 12, 0, 0, 0}),
         0, NFSRV_AUTHERR | AUTH_REJECTCRED, NFSPROC_NOOP},
        {"kerberos kind 2", call_words(2, NFS_PROG, 3, 1, {RPCAUTH_KERB4, 8, 2, 0, 0, 0}), 0,
         NFSRV_AUTHERR | AUTH_REJECTCRED, NFSPROC_NOOP},
        {"kerberos ticket", call_words(2, NFS_PROG, 3, 1, kerb_full(10, 24)), 0, 0, NFSPROC_GETATTR},
        {"kerberos ticket past the credential", call_words(2, NFS_PROG, 3, 1, kerb_full(400, 24)), EBADRPC, 0,
         0},
        // Rounded up in 32 bits this length is 0 and would pass a check
        // made after the rounding.
        {"kerberos ticket length wraps", call_words(2, NFS_PROG, 3, 1, kerb_full(0xfffffffdu, 24)), EBADRPC, 0,
         0},
        {"kerberos bad verifier", call_words(2, NFS_PROG, 3, 1, kerb_full(4, 16, 1)), 0,
         NFSRV_AUTHERR | AUTH_BADVERF, NFSPROC_NOOP},
    };
}

// After error 0 the caller must free nd_mrep, and nd_cr if it is set.
struct getreq_result {
    int error;
    struct nfsrv_request nd;
    struct nfsd_thread nfsd;
    uint32_t next_word;  // the word at the cursor after a dispatchable call
};

// A piece of 0 gives one unbroken mbuf; other values are the number of bytes in each mbuf.
getreq_result run_getreq(const Words& msg, int piece) {
    getreq_result r = {};
    r.nd.nd_mrep = nfs_test::chain_ragged(msg, piece);
    // The parse cursor must start at the first byte of the chain before nfs_getreq runs.
    r.nd.nd_md = r.nd.nd_mrep;
    r.nd.nd_dpos = mtod(r.nd.nd_mrep, char*);
    r.error = nfs_getreq(&r.nd, &r.nfsd, 1);
    // After an error the chain is already freed, and a refused or null call need not have been
    // read as far as its arguments. next_word stays 0 in those cases.
    if (r.error == 0 && r.nd.nd_repstat == 0 && r.nd.nd_procnum != NFSPROC_NULL) {
        // A copy of the cursor is advanced here, so the one in nd still points at the arguments.
        struct nfsm_parse pc = {r.nd.nd_md, r.nd.nd_dpos};
        uint32_t* tl;
        EXPECT_EQ(nfsm_dissect(&pc, 4, &tl), 0);
        if (tl != nullptr) r.next_word = fxdr_unsigned(*tl);
    }
    return r;
}

// Every row from one mbuf and from chains cut every 1, 3, 5 and 7 bytes,
// which makes every field straddle mbufs at every alignment.
TEST_F(NfsRpc, GetreqTable) {
    for (const getreq_row& row : getreq_rows()) {
        for (int piece : {0, 1, 3, 5, 7}) {
            SCOPED_TRACE(::testing::Message() << row.name << ", pieces of " << piece);
            getreq_result r = run_getreq(row.msg, piece);
            EXPECT_EQ(r.error, row.error);
            // Failure must leave both pointers null, so there is nothing to release and the frees
            // at the bottom are skipped.
            if (r.error != 0) {
                EXPECT_EQ(r.nd.nd_mrep, nullptr);  // freed
                EXPECT_EQ(r.nd.nd_cr, nullptr);
                continue;
            }
            // The id is kept for refused calls too, as their replies need it.
            EXPECT_EQ(r.nd.nd_retxid, 0x55u);
            EXPECT_EQ(r.nd.nd_repstat, row.repstat);
            EXPECT_EQ(r.nd.nd_procnum, row.procnum);
            // The same condition under which run_getreq reads the marker.
            if (row.repstat == 0 && row.procnum != NFSPROC_NULL) {
                EXPECT_EQ(r.next_word, 0xa1a2a3a4u);
            }
            // The credential may be null even though the call was accepted, so it is tested before
            // being freed.
            if (r.nd.nd_cr != nullptr) kauth_cred_free(r.nd.nd_cr);
            m_freem(r.nd.nd_mrep);
        }
    }
}

// The one uid on the wire must become the real, effective and saved uid alike; checking a single
// one would miss a credential that was partly filled in.
TEST_F(NfsRpc, GetreqUnixCredential) {
    getreq_result r = run_getreq(call_words(2, NFS_PROG, 3, 1, unix_auth(1000, 100, {100, 5, 7})), 3);
    ASSERT_EQ(r.error, 0);
    ASSERT_NE(r.nd.nd_cr, nullptr);
    EXPECT_TRUE(r.nd.nd_flag & ND_NFSV3);
    EXPECT_EQ(kauth_cred_getuid(r.nd.nd_cr), 1000u);
    EXPECT_EQ(kauth_cred_geteuid(r.nd.nd_cr), 1000u);
    EXPECT_EQ(kauth_cred_getsvuid(r.nd.nd_cr), 1000u);
    EXPECT_EQ(kauth_cred_getegid(r.nd.nd_cr), 100u);
    ASSERT_EQ(kauth_cred_ngroups(r.nd.nd_cr), 3u);
    EXPECT_EQ(kauth_cred_group(r.nd.nd_cr, 2), 7u);
    kauth_cred_free(r.nd.nd_cr);
    m_freem(r.nd.nd_mrep);
}

TEST_F(NfsRpc, GetreqKerberosTicketKept) {
    getreq_result r = run_getreq(call_words(2, NFS_PROG, 3, 1, kerb_full(10, 24)), 5);
    ASSERT_EQ(r.error, 0);
    EXPECT_TRUE(r.nd.nd_flag & ND_KERBFULL);
    EXPECT_TRUE(r.nfsd.nfsd_flag & NFSD_NEEDAUTH);
    // The 10-byte ticket rounds up to 12. The length word in front and the word after it add 8,
    // making the five words checked below.
    EXPECT_EQ(r.nfsd.nfsd_authlen, 12 + 8);
    uint32_t w[5];
    // Copied out because the saved bytes are still in network order and need not be aligned for
    // 32-bit reads.
    memcpy(w, r.nfsd.nfsd_authstr, sizeof w);
    EXPECT_EQ(ntohl(w[0]), 10u);
    EXPECT_EQ(ntohl(w[1]), 0x74000000u);
    EXPECT_EQ(ntohl(w[4]), 0x74000003u);
    // The three verifier words after the kind.
    EXPECT_EQ(r.nfsd.nfsd_verflen, 12);
    EXPECT_EQ(r.next_word, 0xa1a2a3a4u);
    m_freem(r.nd.nd_mrep);
}

// ---- Reply headers.

struct rephead_row {
    const char* name;
    bool v3;
    int proc;
    int err;
    Words after_reply;  // the words after xid and REPLY
};

// An accepted reply is 0, a two-word verifier and the accept status, followed by the NFS status
// when the call was carried out. A denied one starts with 1 and has no verifier. Both mismatch
// replies end with the lowest and highest version supported: 2 and 2 for RPC, 2 and 3 for NFS.
TEST_F(NfsRpc, ReplyHeaderTable) {
    // A version 3 error that is not in its procedure's list becomes that list's default: 10007
    // survives for MKNOD but turns into 5 for CREATE, and FSINFO turns 5 into 70. NOOP has its
    // error passed on with the bits above the low 16 removed, so 0x10000 | 10008 is sent as 10008.
    const rephead_row rows[] = {
        {"success", true, NFSPROC_GETATTR, 0, {0, 0, 0, 0, 0}},
        {"void", true, NFSPROC_GETATTR, NFSRV_RETVOID, {0, 0, 0, 0}},
        {"rpc mismatch", true, NFSPROC_NOOP, NFSERR_RPCMISMATCH, {1, 0, 2, 2}},
        {"auth error", true, NFSPROC_NOOP, NFSRV_AUTHERR | AUTH_REJECTCRED, {1, 1, 2}},
        {"prog unavail", true, NFSPROC_NOOP, NFSERR_PROGUNAVAIL, {0, 0, 0, 1}},
        {"prog mismatch", true, NFSPROC_NOOP, NFSERR_PROGMISMATCH, {0, 0, 0, 2, 2, 3}},
        {"proc unavail", true, NFSPROC_NOOP, NFSERR_PROCUNAVAIL, {0, 0, 0, 3}},
        {"garbage", true, NFSPROC_GETATTR, EBADRPC, {0, 0, 0, 4}},
        {"v2 error 86", false, NFSPROC_GETATTR, 86, {0, 0, 0, 0, 5}},
        {"v2 error 13", false, NFSPROC_LOOKUP, 13, {0, 0, 0, 0, 13}},
        {"v2 error 200", false, NFSPROC_LOOKUP, 200, {0, 0, 0, 0, 5}},
        {"v3 setattr 63", true, NFSPROC_SETATTR, 63, {0, 0, 0, 0, 5}},
        {"v3 setattr 30", true, NFSPROC_SETATTR, 30, {0, 0, 0, 0, 30}},
        {"v3 fsinfo 5", true, NFSPROC_FSINFO, 5, {0, 0, 0, 0, 70}},
        {"v3 lookup 2", true, NFSPROC_LOOKUP, 2, {0, 0, 0, 0, 2}},
        {"v3 mknod badtype", true, NFSPROC_MKNOD, 10007, {0, 0, 0, 0, 10007}},
        {"v3 create badtype", true, NFSPROC_CREATE, 10007, {0, 0, 0, 0, 5}},
        {"v3 rename xdev", true, NFSPROC_RENAME, 18, {0, 0, 0, 0, 18}},
        {"v3 read jukebox", true, NFSPROC_READ, 10008, {0, 0, 0, 0, 10008}},
        {"v3 noop", true, NFSPROC_NOOP, 0x10000 | 10008, {0, 0, 0, 0, 10008}},
    };
    for (const rephead_row& row : rows) {
        SCOPED_TRACE(row.name);
        struct nfsrv_request nd = {};
        nd.nd_retxid = 0x9876;
        nd.nd_flag = row.v3 ? ND_NFSV3 : 0;
        nd.nd_procnum = row.proc;
        // The counter is shared by all the rows, so the difference is checked, not the total.
        uint32_t errs = nfsstats.srvrpc_errs;
        struct mbuf *mreq = nullptr, *mb;
        char* bpos;
        EXPECT_EQ(nfs_rephead(0, &nd, nullptr, row.err, 0, nullptr, &mreq, &mb, &bpos), 0);
        Words want = {0x9876, 1};
        want.insert(want.end(), row.after_reply.begin(), row.after_reply.end());
        EXPECT_EQ(words_of(mreq), want);
        // The cursor must stand just past the last byte written, where the procedure's results are
        // appended.
        EXPECT_EQ(bpos, mtod(mb, char*) + mb->m_len);
        // NFSRV_RETVOID asks for a reply without a status word and is not counted as an error.
        EXPECT_EQ(nfsstats.srvrpc_errs - errs, row.err != 0 && row.err != NFSRV_RETVOID ? 1u : 0u);
        m_freem(mreq);
    }
}

// Every list starts with its default and is ascending: the scan stops at
// the first status above the error.
TEST_F(NfsRpc, Version3ListsAscend) {
    for (int p = 0; p <= NFSPROC_COMMIT; p++) {
        const int16_t* l = nfsrv_v3errmap[p];
        // The scan starts after the default, which need not fit the order. Testing *q first keeps
        // q[1] from being read beyond the terminating zero.
        for (const int16_t* q = l + 1; *q != 0 && q[1] != 0; q++) EXPECT_LT(q[0], q[1]) << p;
        struct nfsrv_request nd = {};
        nd.nd_flag = ND_NFSV3;
        nd.nd_procnum = p;
        // An error of 86 must give the default for each procedure, so adding it to a list would
        // break this check.
        EXPECT_EQ(nfsrv_errmap(&nd, 86), l[0]) << p;
    }
}

}  // namespace
