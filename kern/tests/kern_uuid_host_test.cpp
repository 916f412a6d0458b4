// Unique identifiers on the host: the clock sequence across batches, the
// node with and without a hardware address on the interface list, the system call's bounds, and
// the text form and both encodings read back by Python's uuid module.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/host_kthread.h"

#include <machine/cpu.h>

#include "kern/kern_rnd_internal.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/percpu.h"
#include "sys/rnd.h"
#include "sys/uuid.h"

namespace {

// The interface list the tests give the generator: one interface with an
// Ethernet-sized link address, or none.
const uint8_t kLinkAddr[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4c, 0x5d};
struct ifnet test_if;
struct ifaddr test_ifa;
union {
    struct sockaddr_dl sdl;
    char room[32];
} test_sdl;

void set_linkaddr(bool on) {
    ifnet_list.tqh_first = nullptr;
    ifnet_list.tqh_last = &ifnet_list.tqh_first;
    if (!on) return;
    (void)sockaddr_dl_init(&test_sdl.sdl, sizeof test_sdl, 1, IFT_ETHER, "tst0", 4, kLinkAddr, 6);
    test_ifa.ifa_addr = sdltosa(&test_sdl.sdl);
    test_ifa.ifa_list.tqe_next = nullptr;
    test_if.if_addrlist.tqh_first = &test_ifa;
    test_if.if_addrlist.tqh_last = &test_ifa.ifa_list.tqe_next;
    test_if.if_list.tqe_next = nullptr;
    ifnet_list.tqh_first = &test_if;
    ifnet_list.tqh_last = &test_if.if_list.tqe_next;
}

}  // namespace

namespace {

uint64_t time_of(const struct uuid& u) {
    return static_cast<uint64_t>(u.time_hi_and_version & 0x0fff) << 48 | static_cast<uint64_t>(u.time_mid) << 32 |
           u.time_low;
}
uint16_t seq_of(const struct uuid& u) {
    return static_cast<uint16_t>((u.clock_seq_hi_and_reserved & 0x3f) << 8 | u.clock_seq_low);
}

class uuid_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        static bool made;
        if (!made) uuid_init();
        made = true;
    }
    // The fast generator the node and clock sequence come from, set up as
    // start-up does and taken down again for the tests that follow.
    void SetUp() override {
        rnd_reset_for_test();
        rnd_init();
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        host::softints_enable(true);
        cprng_fast_init();
    }
    void TearDown() override {
        set_linkaddr(false);
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }
};

// A batch owns consecutive times; the next batch, started before the
// clock passed the first one's last time, steps the clock sequence on, so
// no identifier repeats.
TEST_F(uuid_test, BatchesOnOneNodeNeverRepeat) {
    set_linkaddr(true);
    static struct uuid a[UUIDGEN_MAX], b[UUIDGEN_MAX];
    ASSERT_EQ(uuidgen(a, UUIDGEN_MAX), 0);
    ASSERT_EQ(uuidgen(b, UUIDGEN_MAX), 0);
    for (int i = 1; i < UUIDGEN_MAX; i++) {
        ASSERT_EQ(time_of(a[i]), time_of(a[0]) + i) << i;
        ASSERT_EQ(seq_of(a[i]), seq_of(a[0])) << i;
    }
    // 2048 times are 204.8 us; the second batch starts well inside them.
    EXPECT_LE(time_of(b[0]), time_of(a[UUIDGEN_MAX - 1]));
    EXPECT_EQ(seq_of(b[0]), (seq_of(a[0]) + 1) & 0x3fff);
    std::set<std::string> seen;
    for (const auto* batch : {a, b})
        for (int i = 0; i < UUIDGEN_MAX; i++) {
            EXPECT_EQ(memcmp(batch[i].node, kLinkAddr, 6), 0);
            seen.insert(std::string(reinterpret_cast<const char*>(&batch[i]), sizeof batch[i]));
        }
    EXPECT_EQ(seen.size(), 2u * UUIDGEN_MAX);
}

// Without a hardware address each call gets a random node with the
// multicast bit, and with it a fresh clock sequence.
TEST_F(uuid_test, NoHardwareAddressGivesRandomMulticastNodes) {
    std::set<std::string> nodes;
    std::set<uint16_t> seqs;
    for (int i = 0; i < 8; i++) {
        struct uuid u;
        ASSERT_EQ(uuidgen(&u, 1), 0);
        EXPECT_EQ(u.node[0] & 0x01, 0x01);
        nodes.insert(std::string(reinterpret_cast<const char*>(u.node), 6));
        seqs.insert(seq_of(u));
    }
    EXPECT_GT(nodes.size(), 6u);
    EXPECT_GT(seqs.size(), 6u);
}

TEST_F(uuid_test, SystemCallBounds) {
    static struct uuid store[UUIDGEN_MAX + 1];
    const struct {
        int count;
        int error;
    } rows[] = {{0, EINVAL}, {-1, EINVAL}, {UUIDGEN_MAX + 1, EINVAL}, {1, 0}, {UUIDGEN_MAX, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.count);
        memset(store, 0, sizeof store);
        struct sys_uuidgen_args ua{};
        SCARG(&ua, store) = store;
        SCARG(&ua, count) = r.count;
        EXPECT_EQ(sys_uuidgen(nullptr, &ua, nullptr), r.error);
        // Nothing is made for a refused count; the last slot is never written.
        EXPECT_EQ(store[0].time_hi_and_version >> 12, r.error == 0 ? 1 : 0);
        EXPECT_EQ(store[UUIDGEN_MAX].time_hi_and_version, 0);
    }
    // A store that cannot be written fails the call.
    struct sys_uuidgen_args ua{};
    SCARG(&ua, store) = reinterpret_cast<struct uuid*>(16);
    SCARG(&ua, count) = 2;
    EXPECT_EQ(sys_uuidgen(nullptr, &ua, nullptr), EFAULT);
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Python's uuid module reads the big-endian encoding as the identifier
// whose text the kernel printed, the little-endian one as its bytes_le,
// and finds version 1 and the RFC 4122 variant; decoding both encodings
// gives the identifier back.
TEST_F(uuid_test, TextAndEncodingsAgreeWithPython) {
    std::string lines;
    for (const bool hw : {false, true}) {
        set_linkaddr(hw);
        struct uuid us[5];
        ASSERT_EQ(uuidgen(us, 5), 0);
        for (const struct uuid& u : us) {
            char text[UUID_STR_LEN];
            EXPECT_EQ(uuid_snprintf(text, sizeof text, &u), 36);
            uint8_t le[16], be[16];
            uuid_enc_le(le, &u);
            uuid_enc_be(be, &u);
            struct uuid d;
            uuid_dec_le(le, &d);
            EXPECT_EQ(memcmp(&d, &u, sizeof u), 0);
            uuid_dec_be(be, &d);
            EXPECT_EQ(memcmp(&d, &u, sizeof u), 0);
            lines += std::string(text) + " " + hex(le, 16) + " " + hex(be, 16) + "\n";
        }
    }
    const std::string script =
        "import sys, uuid\n"
        "bad = 0\n"
        "for line in sys.stdin:\n"
        "    text, le, be = line.split()\n"
        "    u = uuid.UUID(bytes=bytes.fromhex(be))\n"
        "    ok = (str(u) == text and u.version == 1 and u.variant == uuid.RFC_4122\n"
        "          and uuid.UUID(bytes_le=bytes.fromhex(le)) == u and u.bytes_le.hex() == le)\n"
        "    if not ok: bad += 1; print('mismatch', line.strip())\n"
        "print('checked', bad)\n";
    char path[] = "/tmp/uuid_check_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    fputs(lines.c_str(), f);
    fclose(f);
    char spath[] = "/tmp/uuid_check_py_XXXXXX";
    const int sfd = mkstemp(spath);
    ASSERT_GE(sfd, 0);
    FILE* sf = fdopen(sfd, "w");
    fputs(script.c_str(), sf);
    fclose(sf);
    const std::string cmd = std::string("python3 ") + spath + " < " + path;
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string answer;
    char buf[256];
    while (fgets(buf, sizeof buf, out) != nullptr) answer += buf;
    EXPECT_EQ(pclose(out), 0);
    remove(path);
    remove(spath);
    EXPECT_EQ(answer, "checked 0\n");
}

}  // namespace
