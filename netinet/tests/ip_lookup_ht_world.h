// What the hash-table and destination-list tests start from: a whole
// filter instance under the production superuser model, a backend context
// of the test's own, user memory below 4 GiB for the records the requests
// point at, and an allocator that fails on demand.
#pragma once

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include <gtest/gtest.h>

#include "kern/tests/kauth_test_support.h"
#include "netinet/ip_fil.h"
#include "netinet/ip_fil_obj.h"
#include "netinet/ip_htable_impl.h"
#include "netinet/ip_lookup.h"
#include "netinet/tests/inet_host_setup.h"
#include "tests/host/host_threads.h"

extern struct pfil_head* if_pfil;
extern "C" void ifinit1(void);

namespace lookup_test {

inline uint8_t* user_alloc(size_t n) {
    void* p = mmap(nullptr, n + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    memset(p, 0, n + 4096);
    return static_cast<uint8_t*>(p);
}

inline uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// An address below the first page: the host's copyin and copyout fault there.
inline constexpr uint32_t kBadUser = 16;

inline uint32_t ip4(const char* s) {
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return htonl(a << 24 | b << 16 | c << 8 | d);
}

inline ipf_addr ip6(std::initializer_list<uint16_t> groups) {
    ipf_addr a{};
    int i = 0;
    for (uint16_t g : groups) a.i6_16[i++] = htons(g);
    return a;
}

inline ipf_addr mask6(int bits) {
    ipf_addr m{};
    for (int w = 0; w < 4; w++) {
        const int b = bits - 32 * w;
        m.i6[w] = htonl(b >= 32 ? 0xffffffffu : b <= 0 ? 0 : 0xffffffffu << (32 - b));
    }
    return m;
}

inline ipf_lookup_op op_of(int type, int unit, const char* name, uint32_t size, const void* rec) {
    ipf_lookup_op op{};
    op.iplo_type = type;
    op.iplo_unit = unit;
    strncpy(op.iplo_name, name, 15);
    op.iplo_size = size;
    op.iplo_struct = ua(rec);
    return op;
}

// Allocations of exactly `size` bytes fail while armed (0: every size).
inline size_t fail_size = SIZE_MAX;
inline bool fail_hook(size_t size) { return fail_size == 0 || size == fail_size; }

class World : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host::threads_reset();
        inet_test::setup();
        kauth_test::models_down();
        secmodel_suser_init();
        secmodel_suser_start();
        if (if_pfil == nullptr) ifinit1();
    }
    void SetUp() override {
        net_host_setup();
        root.emplace(kauth_test::kRoot);
        softc = ipf_create_all(nullptr);
        ASSERT_NE(softc, nullptr);
        ASSERT_EQ(ipf_init_all(softc), 0);
        softc->running = 1;
        softc->ticks = 1000;
        fail_size = SIZE_MAX;
        ipf_htable_alloc_fails = fail_hook;
        ipf_dstlist_alloc_fails = fail_hook;
    }
    void TearDown() override {
        ipf_htable_alloc_fails = nullptr;
        ipf_dstlist_alloc_fails = nullptr;
        EXPECT_EQ(ipf_fini_all(softc), 0);
        ipf_destroy_all(softc);
        root.reset();
    }
    // The current thread acts as an ordinary user until `as_root`.
    void as_user() {
        root.reset();
        user.emplace(kauth_test::kUser);
    }
    void as_root() {
        user.reset();
        root.emplace(kauth_test::kRoot);
    }

    ipf_main_soft* softc = nullptr;
    std::optional<kauth_test::acting_as> root;
    std::optional<kauth_test::acting_as> user;
};

}  // namespace lookup_test
