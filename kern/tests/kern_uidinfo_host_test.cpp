// Per-user counts: the entries, their chains, the counters and the socket
// buffer limit (host-only).

#include <stdint.h>


#include <gtest/gtest.h>

#include <machine/cpu.h>

#include "kern/kern_uidinfo_internal.h"
#include "sys/lwp.h"
#include "sys/uidinfo.h"

namespace {

class UidInfo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        static bool made;
        if (!made) uid_init();
        made = true;
    }
    static size_t chain_entries(uint32_t uid) {
        size_t n = 0;
        for (struct uidinfo* uip = uihashtbl[uid & uihash]; uip != nullptr; uip = uip->ui_next)
            if (uip->ui_uid == uid) n++;
        return n;
    }
};

TEST_F(UidInfo, OneCpuGetsSixtyFourChainsAndUidZeroAnEntry) {
    EXPECT_EQ(uihash, 63u);
    EXPECT_EQ(chain_entries(0), 1u);
}

// Uids 64 apart share a chain: each still finds only its own entry, and
// asking again gives the same one.
TEST_F(UidInfo, UidsOnOneChainKeepApartAndAreFoundAgain) {
    const uint32_t uids[] = {7001, 7001 + 64, 7001 + 128};
    struct uidinfo* first[3];
    for (int i = 0; i < 3; i++) {
        first[i] = uid_find(uids[i]);
        EXPECT_EQ(first[i]->ui_uid, uids[i]);
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(uid_find(uids[i]), first[i]);
        EXPECT_EQ(chain_entries(uids[i]), 1u);
    }
    EXPECT_NE(first[0], first[1]);
}

TEST_F(UidInfo, CountsGoUpAndDownPerUser) {
    EXPECT_EQ(chgproccnt(7100, 1), 1);
    EXPECT_EQ(chgproccnt(7100, 2), 3);
    EXPECT_EQ(chgproccnt(7101, 1), 1);  // another user, its own count
    EXPECT_EQ(chgproccnt(7100, -1), 2);
    EXPECT_EQ(chglwpcnt(7100, 5), 5);   // threads apart from processes
    EXPECT_EQ(chglwpcnt(7100, -5), 0);
    EXPECT_EQ(uid_find(7100)->ui_proccnt, 2u);
    EXPECT_EQ(uid_find(7100)->ui_lwpcnt, 0u);
}

// Growth past the limit is refused and leaves total and mark as they were;
// shrinking always succeeds, even above the limit.
TEST_F(UidInfo, SocketBufferGrowthStopsAtTheLimit) {
    struct uidinfo* uip = uid_find(7200);
    u_long a = 0, b = 0;
    EXPECT_EQ(chgsbsize(uip, &a, 6000, 10000), 1);
    EXPECT_EQ(a, 6000u);
    EXPECT_EQ(chgsbsize(uip, &b, 5000, 10000), 0);  // 11000 > 10000
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(uip->ui_sbsize, 6000u);
    EXPECT_EQ(chgsbsize(uip, &b, 4000, 10000), 1);  // exactly at the limit
    EXPECT_EQ(uip->ui_sbsize, 10000u);
    EXPECT_EQ(chgsbsize(uip, &a, 1000, 500), 1);    // shrink, limit below the total
    EXPECT_EQ(a, 1000u);
    EXPECT_EQ(uip->ui_sbsize, 5000u);
    EXPECT_EQ(chgsbsize(uip, &b, 0, 0), 1);
    EXPECT_EQ(chgsbsize(uip, &a, 0, 0), 1);
    EXPECT_EQ(uip->ui_sbsize, 0u);
}

// A creator that read the chain before another made the same uid's entry
// fails its swap, looks again and takes the other's entry, freeing its
// own (the allocator's check sees a double or stray free).
TEST_F(UidInfo, TheLosingCreatorTakesTheWinnersEntry) {
    const uint32_t uid = 8001;
    struct uidinfo* stale = uihashtbl[uid & uihash];  // what the loser read
    struct uidinfo* winner = uid_find(uid);
    EXPECT_EQ(uihashtbl[uid & uihash], winner);
    EXPECT_EQ(uid_find_from(uid, stale), winner);
    EXPECT_EQ(chain_entries(uid), 1u);
    // Another uid on the same chain made meanwhile is no match: the loser
    // still adds its own entry, in front of it.
    const uint32_t other = uid + 64;
    stale = uihashtbl[uid & uihash];
    struct uidinfo* o = uid_find(other);
    struct uidinfo* mine = uid_find_from(other + 64, stale);
    EXPECT_EQ(mine->ui_uid, other + 64);
    EXPECT_EQ(mine->ui_next, o);
    EXPECT_EQ(uid_find(other + 64), mine);
}

}  // namespace
