// libFuzzer target: control records of every object type through the
// filter's object transport, and rule records through rule loading.
// Input byte 0 picks the path (low 3 bits) and, for the transport, the
// object type (byte 1 mod 24, 23 being out of range); byte 2 makes the
// kernel allocator fail after that many calls (0xff: never); bytes 3-6
// are the header's size and version selector.  The rest is the record, in
// user memory.  Rule records go through the rules device's commands (add,
// insert, delete, zero on either set); a data address from 4096 on is
// taken as an offset into the user buffer.  After each input every
// rule and token goes, and the mbufs and kernel allocations in use must be
// back where they started.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "kern/kern_malloc_fault.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_fil_rule.h"
#include "sys/file.h"
#include "sys/pool.h"
#include "sys/sysctl.h"
#include "tests/host/host_threads.h"
#include "netinet/fuzz/fuzz_no_rtsock.h"

extern struct pool_cache* kmem_cache[128];

// The NAT rule intake, when the NAT control code is built: records of type
// 5 go there too (IPF_WEAK in netinet/ip_fil_ext.h).
int ipf_nat_rule_intake(ipf_main_soft* softc, const void* rec, uint32_t len) __attribute__((weak));

namespace {

constexpr size_t kUser = 1 << 16;
// The iterator and the rule it returns, at the end of user memory: room for
// the largest rule with its names and data.
constexpr size_t kIterRoom = 16384;
uint8_t* user;    // user memory below 4 GB
uint8_t* kbuf;    // kernel side of the transport

size_t in_use() {
    size_t n = pool_cache_outstanding(mb_cache) + pool_cache_outstanding(mcl_cache);
    for (struct pool_cache* pc : kmem_cache)
        if (pc != nullptr) n += pool_cache_outstanding(pc);
    return n;
}

void setup_once() {
    static bool once;
    if (once) return;
    once = true;
    host::threads_reset();
    net_host_setup();
    net_host_random();
    sysctl_init();
    kauth_test::scopes_up();
    secmodel_suser_init();
    secmodel_suser_start();
    if (ipf_create_all(&ipfmain) == nullptr) abort();
    user = static_cast<uint8_t*>(
        mmap(nullptr, kUser, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    kbuf = static_cast<uint8_t*>(malloc(kUser));
    if (user == MAP_FAILED || kbuf == nullptr) abort();
    // The NAT tables, and whatever a first NAT command sets up for good,
    // exist before allocations are counted.
    if (ipf_nat_rule_intake != nullptr) {
        memset(user, 0, kUser);
        if (ipf_nat_rule_intake(&ipfmain, nullptr, 0) != 0) abort();
        (void)ipf_nat_rule_intake(&ipfmain, user, 496);
    }
}

uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

const unsigned long kRuleCmds[] = {IPFC_RULE_ADD,      IPFC_RULE_INS,      IPFC_RULE_DEL,      IPFC_RULE_ZERO,
                                   IPFC_RULE_ADD_INACT, IPFC_RULE_INS_INACT, IPFC_RULE_DEL_INACT};

void transport(uint8_t op, int type, uint32_t size, uint32_t rev, size_t len) {
    ipf_main_soft* softc = &ipfmain;
    ipf_obj o{};
    o.ipfo_rev = rev;
    o.ipfo_size = size;
    o.ipfo_ptr = ua(user);
    o.ipfo_type = type;
    // The kernel side holds at most kUser bytes: sizes the kernel passes
    // itself stay within it.
    const int ksize = static_cast<int>(size < kUser ? size : kUser);
    // A rule of the 4.1 layouts keeps its data address elsewhere: taken
    // into the user buffer like a current rule's (see rules()).
    if (type == IPFOBJ_RULE && rev < 5010000) {
        const size_t off = rev < 4011600 ? 92 : rev < 4013400 ? 100 : 108;
        uint32_t a;
        memcpy(&a, user + off, 4);
        if (a >= 4096) a = ua(user) + a % (kUser - kIterRoom - 8192);
        memcpy(user + off, &a, 4);
    }
    switch (op) {
        case 0:
            (void)ipf_inobj(softc, &o, nullptr, kbuf, type);
            break;
        case 1:
            (void)ipf_outobj(softc, &o, kbuf, type);
            break;
        case 2:
            (void)ipf_inobjsz(softc, &o, kbuf, type, ksize);
            break;
        case 3:
            (void)ipf_outobjsz(softc, &o, kbuf, type, ksize);
            break;
        case 4:
            // A header the kernel made: its size never exceeds the object.
            o.ipfo_size = static_cast<uint32_t>(ksize);
            (void)ipf_outobjk(softc, &o, kbuf);
            break;
    }
    (void)len;
}

void rules(uint8_t sel, size_t len) {
    ipf_main_soft* softc = &ipfmain;
    if (len >= sizeof(ipf_rule_wire)) {
        // Host user memory faults only on the first page: other data
        // addresses are taken into the user buffer.
        auto* w = reinterpret_cast<ipf_rule_wire*>(user);
        if (w->fr_data >= 4096) w->fr_data = ua(user) + w->fr_data % (kUser - kIterRoom - 8192);
    }
    ipf_obj o{};
    o.ipfo_rev = IPFILTER_VERSION;
    o.ipfo_size = static_cast<uint32_t>(len);
    o.ipfo_ptr = ua(user);
    o.ipfo_type = IPFOBJ_RULE;
    const unsigned long cmd = kRuleCmds[sel % 7];
    (void)ipf_ipf_ioctl(softc, &o, cmd, FREAD | FWRITE, 0, curlwp);
    // The same record once more: twins, deletes and zeroing meet a rule.
    (void)ipf_ipf_ioctl(softc, &o, kRuleCmds[(sel / 7) % 7], FREAD | FWRITE, 0, curlwp);
    // Iterate what is there, both sets, inbound and outbound.
    for (uint32_t list = 0; list < 4; list++) {
        auto* it = reinterpret_cast<ipf_ruleiter*>(user + kUser - kIterRoom);
        memset(it, 0, sizeof *it);
        it->iri_inout = list;
        it->iri_active = sel & 1;
        it->iri_nrules = 1;
        it->iri_rule = ua(user + kUser - kIterRoom + 64);
        ipf_obj io{};
        io.ipfo_rev = IPFILTER_VERSION;
        io.ipfo_size = sizeof *it;
        io.ipfo_ptr = ua(it);
        io.ipfo_type = IPFOBJ_RULEITER;
        for (int i = 0; i < 4; i++) (void)ipf_ipf_ioctl(softc, &io, IPFC_RULE_ITER, FREAD, 0, curlwp);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_once();
    if (size < 7) return 0;
    const uint8_t op = data[0] & 7;
    const int type = data[1] % 24;
    const uint8_t fail = data[2];
    uint32_t hsize;
    memcpy(&hsize, data + 3, 4);
    const uint8_t* rec = data + 7;
    size_t len = size - 7;
    if (len > kUser - kIterRoom) len = kUser - kIterRoom;
    memset(user, 0, kUser);
    memcpy(user, rec, len);

    static kauth_test::acting_as* root = new kauth_test::acting_as(kauth_test::kRoot);
    (void)root;
    const size_t before = in_use();
    kern_malloc_fail_after = fail == 0xff ? -1 : fail;
    if (op <= 4) {
        const uint32_t revs[] = {IPFILTER_VERSION, 4010000, ipf_objbytes[type < 23 ? type : 0].minver, 0};
        const uint32_t size_of = type < 23 ? ipf_objbytes[type].size : 0;
        // The header's size: the table's, one off either way, or the input's.
        const uint32_t sizes[] = {size_of, size_of + 1, size_of - 1, hsize & 0xffff};
        transport(op, type, sizes[(hsize >> 16) & 3], revs[(hsize >> 18) & 3], len);
    } else if (op == 7 && type == IPFOBJ_NATRULE && ipf_nat_rule_intake != nullptr) {
        (void)ipf_nat_rule_intake(&ipfmain, user, static_cast<uint32_t>(len));
    } else {
        rules(data[1], len);
    }
    kern_malloc_fail_after = -1;

    // Everything the input made goes again.
    (void)ipf_flush(&ipfmain, 0, 0x400c000);
    (void)ipf_flush(&ipfmain, 0, 0xc000);
    (void)ipf_flush(&ipfmain, 7, 0x400c000);
    (void)ipf_flush(&ipfmain, 7, 0xc000);
    ipf_token_flush(&ipfmain);
    for (int d = 0; d < 2; d++)
        for (int s = 0; s < 2; s++)
            if (ipfmain.rules[d][s] != nullptr || ipfmain.acct[d][s] != nullptr) abort();
    if (in_use() != before) abort();
    return 0;
}
