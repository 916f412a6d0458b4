// Event counters: attaching and detaching, the records of kern.evcnt with
// their filters, short buffers, the size-only answer, restarts after
// detaches, and kernel addresses shown only to the privileged.  Host and
// in-kernel.

#include "sys/kauth.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/subr_evcnt_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/evcnt.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"

namespace {

// Kernel copies into a test buffer.
int plain_copy(const void* k, void* u, size_t len) {
    memcpy(u, k, len);
    return 0;
}

uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// This file's counters are of group "tst"; records of others are skipped.
bool ours(const uint8_t* rec) { return memcmp(rec + 28, "tst", 4) == 0; }

struct walk {
    static constexpr size_t size = 4096;
    uint8_t buf[size];
    size_t len = size;
    int error = 0;
    int run(int filter, int flags, bool addresses = true) {
        memset(buf, 0xee, sizeof buf);
        len = size;
        error = evcnt_export(filter, flags, buf, &len, addresses, plain_copy);
        return error;
    }
    // The record of the counter named name in group tst, or NULL.
    const uint8_t* find(const char* name) const {
        for (size_t off = 0; off < len && off < size; off += buf[off + 27] * 8u) {
            if (buf[off + 27] == 0) break;
            const uint8_t* r = buf + off;
            if (ours(r) && strcmp(reinterpret_cast<const char*>(r + 29 + r[25]), name) == 0) return r;
        }
        return nullptr;
    }
};

}  // namespace

KTEST(evcnt, record_layout_and_length) {
    static struct evcnt parent, ev;
    evcnt_attach_dynamic(&parent, EVCNT_KIND_TRAP, nullptr, "tst", "parent");
    evcnt_attach_dynamic(&ev, EVCNT_KIND_TRAP, &parent, "tst", "ab");
    ev.ev_count = 0x0102030405060708ull;
    static walk w;
    KT_ASSERT_EQ(w.run(EVCNT_KIND_TRAP, 0), 0);
    const uint8_t* r = w.find("ab");
    KT_ASSERT_NE(r, nullptr);
    KT_EXPECT_EQ(get64(r), 0x0102030405060708ull);
    KT_EXPECT_EQ(get64(r + 8), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ev)));
    KT_EXPECT_EQ(get64(r + 16), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&parent)));
    KT_EXPECT_EQ(r[24], EVCNT_KIND_TRAP);
    KT_EXPECT_EQ(r[25], 3);
    KT_EXPECT_EQ(r[26], 2);
    KT_EXPECT_EQ(r[27], 5);  // 35 bytes rounded up to 40
    KT_EXPECT_MEMEQ(r + 28, "tst\0ab\0", 7);
    KT_EXPECT_EQ(r[35], 0xee);  // the padding is not written
    // Without the private right the addresses read as zero.
    KT_ASSERT_EQ(w.run(EVCNT_KIND_TRAP, 0, false), 0);
    r = w.find("ab");
    KT_ASSERT_NE(r, nullptr);
    KT_EXPECT_EQ(get64(r + 8), 0u);
    KT_EXPECT_EQ(get64(r + 16), 0u);
    KT_EXPECT_EQ(get64(r), 0x0102030405060708ull);
    evcnt_detach(&ev);
    evcnt_detach(&parent);
    KT_ASSERT_EQ(w.run(EVCNT_KIND_TRAP, 0), 0);
    KT_EXPECT_EQ(w.find("ab"), nullptr);
}

KTEST(evcnt, address_right_follows_the_caller) {
    KT_EXPECT_TRUE(evcnt_addresses_visible(nullptr));  // the kernel itself
    struct lwp l = {};
    {
        kauth_test::acting_as user(kauth_test::kUser, &l);
        KT_EXPECT_FALSE(evcnt_addresses_visible(&l));
    }
    kauth_test::acting_as root(kauth_test::kRoot, &l);
    KT_EXPECT_TRUE(evcnt_addresses_visible(&l));
}

KTEST(evcnt, filters_and_bad_arguments) {
    static struct evcnt zero, one, misc;
    evcnt_attach_dynamic(&zero, EVCNT_KIND_TRAP, nullptr, "tst", "zero");
    evcnt_attach_dynamic(&one, EVCNT_KIND_TRAP, nullptr, "tst", "one");
    evcnt_attach_dynamic(&misc, EVCNT_KIND_MISC, nullptr, "tst", "misc");
    one.ev_count = 1;
    misc.ev_count = 1;
    static walk w;
    KT_ASSERT_EQ(w.run(-1, 0), 0);
    KT_EXPECT_NE(w.find("zero"), nullptr);
    KT_EXPECT_NE(w.find("misc"), nullptr);
    KT_ASSERT_EQ(w.run(-1, 1), 0);  // counts still 0 are left out
    KT_EXPECT_EQ(w.find("zero"), nullptr);
    KT_EXPECT_NE(w.find("one"), nullptr);
    KT_ASSERT_EQ(w.run(EVCNT_KIND_TRAP, 0), 0);
    KT_EXPECT_EQ(w.find("misc"), nullptr);
    KT_EXPECT_NE(w.find("zero"), nullptr);

    struct sysctlnode node = {};
    size_t len = 0;
    const int bad[][2] = {{3, 0}, {-2, 0}, {0, 2}, {-1, -1}};
    for (const auto& b : bad)
        KT_EXPECT_EQ(sysctl_doevcnt(b, 2, nullptr, &len, nullptr, 0, nullptr, nullptr, &node), EINVAL);
    const int one_elem[1] = {0};
    KT_EXPECT_EQ(sysctl_doevcnt(one_elem, 1, nullptr, &len, nullptr, 0, nullptr, nullptr, &node), EINVAL);
    evcnt_detach(&zero);
    evcnt_detach(&one);
    evcnt_detach(&misc);
}

KTEST(evcnt, short_buffer_and_size_only) {
    static struct evcnt a, b, c;
    evcnt_attach_dynamic(&a, EVCNT_KIND_TRAP, nullptr, "tst", "a1");
    evcnt_attach_dynamic(&b, EVCNT_KIND_TRAP, nullptr, "tst", "b1");
    evcnt_attach_dynamic(&c, EVCNT_KIND_TRAP, nullptr, "tst", "c1");
    static walk w;
    KT_ASSERT_EQ(w.run(EVCNT_KIND_TRAP, 0), 0);
    const size_t total = w.len;
    KT_EXPECT_GE(total, 120u);
    KT_EXPECT_EQ(total % 8, 0u);

    size_t len = 0;
    KT_ASSERT_EQ(evcnt_export(EVCNT_KIND_TRAP, 0, nullptr, &len, true, plain_copy), 0);
    KT_EXPECT_EQ(len, total + 1024);

    // Room for all but the last 40-byte record: the others arrive in
    // order, the full size is reported, nothing is written past them.
    memset(w.buf, 0xee, sizeof w.buf);
    len = total - 1;
    KT_ASSERT_EQ(evcnt_export(EVCNT_KIND_TRAP, 0, w.buf, &len, true, plain_copy), 0);
    KT_EXPECT_EQ(len, total);
    KT_EXPECT_EQ(w.buf[total - 40], 0xee);
    KT_EXPECT_MEMEQ(w.buf + total - 80 + 28, "tst\0b1\0", 7);

    // Through the handler, a short buffer makes the call report ENOMEM
    // upstream: the length says more is needed.
    struct sysctlnode node = {};
    const int name[2] = {EVCNT_KIND_TRAP, 0};
    len = 8;
    sysctl_lock(false);
    const int error = sysctl_doevcnt(name, 2, w.buf, &len, nullptr, 0, nullptr, nullptr, &node);
    sysctl_unlock();
    KT_EXPECT_EQ(error, 0);
    KT_EXPECT_EQ(len, total);
    evcnt_detach(&a);
    evcnt_detach(&b);
    evcnt_detach(&c);
}

namespace {

struct evcnt churn;
int copies;

// Every copy sees a counter detached (and put back), as if another thread
// raced the walk each time.
int churning_copy(const void* k, void* u, size_t len) {
    copies++;
    evcnt_detach(&churn);
    evcnt_attach_dynamic(&churn, EVCNT_KIND_TRAP, nullptr, "tst", "churn");
    return plain_copy(k, u, len);
}

int failing_copy(const void*, void*, size_t) { return EFAULT; }

}  // namespace

KTEST(evcnt, walk_restarts_after_detaches_then_gives_up) {
    evcnt_attach_dynamic(&churn, EVCNT_KIND_TRAP, nullptr, "tst", "churn");
    static uint8_t buf[4096];
    size_t len = sizeof buf;
    copies = 0;
    KT_EXPECT_EQ(evcnt_export(EVCNT_KIND_TRAP, 0, buf, &len, true, churning_copy), EAGAIN);
    KT_EXPECT_EQ(copies, 100);  // one copy per walk, a hundred walks
    len = sizeof buf;
    KT_EXPECT_EQ(evcnt_export(EVCNT_KIND_TRAP, 0, buf, &len, true, failing_copy), EFAULT);
    evcnt_detach(&churn);
}

KTEST(evcnt, dynamic_attach_zeroes_nozero_keeps) {
    static struct evcnt ev;
    ev.ev_count = 77;
    evcnt_attach_dynamic_nozero(&ev, EVCNT_KIND_INTR, nullptr, "tst", "keep");
    KT_EXPECT_EQ(ev.ev_count, 77u);
    KT_EXPECT_EQ(ev.ev_grouplen, 3);
    KT_EXPECT_EQ(ev.ev_namelen, 4);
    evcnt_detach(&ev);
    evcnt_attach_dynamic(&ev, EVCNT_KIND_INTR, nullptr, "tst", "keep");
    KT_EXPECT_EQ(ev.ev_count, 0u);
    evcnt_detach(&ev);
    // Detaching from the middle and the end keeps the list whole.
    static struct evcnt x, y, z;
    evcnt_attach_dynamic(&x, EVCNT_KIND_INTR, nullptr, "tst", "x");
    evcnt_attach_dynamic(&y, EVCNT_KIND_INTR, nullptr, "tst", "y");
    evcnt_attach_dynamic(&z, EVCNT_KIND_INTR, nullptr, "tst", "z");
    const int gen = evcnt_generation;
    evcnt_detach(&y);
    evcnt_detach(&z);
    KT_EXPECT_EQ(evcnt_generation, gen + 2);
    KT_EXPECT_EQ(*allevents.tqh_last, nullptr);
    KT_EXPECT_EQ(x.ev_list.tqe_next, nullptr);
    evcnt_attach_dynamic(&z, EVCNT_KIND_INTR, nullptr, "tst", "z");
    KT_EXPECT_EQ(x.ev_list.tqe_next, &z);
    evcnt_detach(&x);
    evcnt_detach(&z);
}

KTEST(evcnt, init_attaches_the_link_set_but_the_placeholder) {
    evcnt_init();
    evcnt_init();
    static walk w;
    KT_ASSERT_EQ(w.run(EVCNT_KIND_MISC, 0), 0);
    int inuse = 0, count = 0, empty = 0;
    for (size_t off = 0; off < w.len; off += w.buf[off + 27] * 8u) {
        const uint8_t* r = w.buf + off;
        const char* group = reinterpret_cast<const char*>(r + 28);
        const char* name = group + r[25] + 1;
        if (strcmp(group, "vmem") == 0 && strcmp(name, "static_bt_inuse") == 0) inuse++;
        if (strcmp(group, "vmem") == 0 && strcmp(name, "static_bt_count") == 0) count++;
        if (r[25] == 0) empty++;  // the never-attached placeholder has empty strings
    }
    KT_EXPECT_EQ(inuse, 1);
    KT_EXPECT_EQ(count, 1);
    KT_EXPECT_EQ(empty, 0);
}
