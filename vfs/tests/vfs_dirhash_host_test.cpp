// The directory hash on the host: the name hash, entering, looking up and
// removing names and free slots, colliding names, and the memory cap that
// purges unused directories oldest first but never the one being filled.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "sys/dirent.h"
#include "sys/dirhash.h"
#include "tests/host/host_kernel.h"

namespace {

struct dirent name(const char* s) {
    struct dirent d = {};
    d.d_namlen = static_cast<uint16_t>(strlen(s));
    memcpy(d.d_name, s, d.d_namlen);
    return d;
}

class DirhashTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool up;
        if (!up) {
            up = true;
            dirhash_init();
        }
        saved_max_ = maxdirhashsize;
        base_ = dirhashsize;
    }
    void TearDown() override {
        for (struct dirhash*& d : dirs_) {
            if (d != nullptr) {
                while (d->refcnt > 0) dirhash_put(d);
                dirhash_purge(&d);
            }
        }
        EXPECT_EQ(dirhashsize, base_);
        maxdirhashsize = saved_max_;
    }
    struct dirhash* make(int i) {
        dirhash_get(&dirs_[i]);
        return dirs_[i];
    }
    void enter(struct dirhash* d, const char* s, uint64_t off, uint32_t size = 16) {
        const struct dirent de = name(s);
        dirhash_enter(d, &de, off, size, 1);
    }
    // The offsets of the candidates lookup gives for s, in turn.
    std::string candidates(struct dirhash* d, const char* s) {
        std::string out;
        struct dirhash_entry* e = nullptr;
        while (dirhash_lookup(d, s, static_cast<int>(strlen(s)), &e)) out += std::to_string(e->offset) + " ";
        return out;
    }

    struct dirhash* dirs_[5] = {};
    uint32_t saved_max_ = 0;
    uint32_t base_ = 0;
};

TEST(DirhashHash, TheNameHash) {
    EXPECT_EQ(dirhash_hash("", 0), 5549u);
    EXPECT_EQ(dirhash_hash("a", 1), 183222u);
    EXPECT_EQ(dirhash_hash("abc", 1), 183222u);   // only the length counts
    EXPECT_EQ(dirhash_hash("a\0b", 3), 183222u);  // and stops at a NUL
    EXPECT_EQ(dirhash_hash("Aa", 2), dirhash_hash("B@", 2));
}

TEST_F(DirhashTest, EnterLookupRemoveAndReuseASlot) {
    struct dirhash* d = make(0);
    enter(d, "alpha", 0, 24);
    enter(d, "beta", 24, 24);
    enter(d, "beta", 24, 24);  // same name, same place: once
    EXPECT_EQ(d->num_files, 2u);
    EXPECT_EQ(d->size, 64u);
    EXPECT_EQ(dirhashsize, base_ + 64);
    EXPECT_EQ(candidates(d, "beta"), "24 ");
    EXPECT_EQ(candidates(d, "gamma"), "");
    EXPECT_EQ(candidates(d, "bet"), "");  // other length
    EXPECT_FALSE(dirhash_dir_isempty(d));

    const struct dirent b = name("beta");
    dirhash_remove(d, &b, 24, 24);
    EXPECT_EQ(candidates(d, "beta"), "");
    EXPECT_EQ(d->num_files, 1u);
    EXPECT_EQ(d->size, 64u);  // the free slot counts instead
    EXPECT_TRUE(dirhash_dir_isempty(d));

    struct dirhash_entry* e = nullptr;
    EXPECT_EQ(dirhash_lookup_freed(d, 32, &e), 0);
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(dirhash_lookup_freed(d, 24, &e), 1);
    EXPECT_EQ(e->offset, 24u);
    EXPECT_EQ(dirhash_lookup_freed(d, 24, &e), 0);

    // A name entered where the free slot was takes it over.
    enter(d, "delta", 24, 24);
    e = nullptr;
    EXPECT_EQ(dirhash_lookup_freed(d, 1, &e), 0);
    EXPECT_EQ(d->size, 64u);
    EXPECT_EQ(dirhashsize, base_ + 64);
}

TEST_F(DirhashTest, CollidingNamesAreBothCandidates) {
    struct dirhash* d = make(0);
    enter(d, "Aa", 100);
    enter(d, "B@", 200);
    enter(d, "Ab", 300);
    // Newest first; the caller tells them apart by comparing the names.
    EXPECT_EQ(candidates(d, "Aa"), "200 100 ");
    EXPECT_EQ(candidates(d, "B@"), "200 100 ");
    const struct dirent aa = name("Aa");
    dirhash_remove(d, &aa, 100, 16);
    EXPECT_EQ(candidates(d, "B@"), "200 ");
}

TEST_F(DirhashTest, ACompleteHashIgnoresOldNames) {
    struct dirhash* d = make(0);
    d->flags |= DIRH_COMPLETE;
    const struct dirent de = name("old");
    dirhash_enter(d, &de, 0, 16, 0);
    EXPECT_EQ(d->num_files, 0u);
    dirhash_enter(d, &de, 0, 16, 1);
    EXPECT_EQ(d->num_files, 1u);
}

TEST_F(DirhashTest, RemovingAMissingNamePanics) {
    struct dirhash* d = make(0);
    enter(d, "here", 0);
    const struct dirent de = name("here");
    try {
        dirhash_remove(d, &de, 32, 16);  // right name, wrong place
        ADD_FAILURE() << "no panic";
    } catch (const host::kernel_panic& p) {
        EXPECT_NE(std::string(p.what()).find("dirhash_remove couldn't find entry in hash table"), std::string::npos)
            << p.what();
    }
}

// Over the cap, the unused directories lose their entries from the least
// recently used on, only as many as needed; one in use keeps them, and so
// do the one being filled and those used after it, even when nothing
// else can go.
TEST_F(DirhashTest, TheCapPurgesUnusedDirectoriesOldestFirst) {
    struct dirhash* oldest = make(0);
    enter(oldest, "a", 0);
    struct dirhash* older = make(1);
    enter(older, "b", 0);
    struct dirhash* busy = make(2);
    enter(busy, "c", 0);
    struct dirhash* filling = make(3);
    enter(filling, "d", 0);
    struct dirhash* newer = make(4);
    enter(newer, "n", 0);
    dirhash_put(oldest);
    dirhash_put(older);
    dirhash_put(newer);
    // busy keeps its user; newer was used after filling.
    maxdirhashsize = dirhashsize;

    enter(filling, "e", 32);
    EXPECT_EQ(oldest->size, 0u);
    EXPECT_NE(oldest->flags & DIRH_PURGED, 0u);
    EXPECT_EQ(older->num_files, 1u);  // one purge made room
    EXPECT_EQ(newer->num_files, 1u);
    EXPECT_EQ(busy->num_files, 1u);
    EXPECT_EQ(filling->num_files, 2u);
    EXPECT_LE(dirhashsize, maxdirhashsize);

    enter(filling, "f", 64);
    EXPECT_EQ(older->size, 0u);
    EXPECT_EQ(busy->num_files, 1u);
    EXPECT_EQ(filling->num_files, 3u);

    // Nothing older left to purge: the walk stops at the directory being
    // filled, which still gets its entry.
    enter(filling, "g", 96);
    EXPECT_EQ(busy->num_files, 1u);
    EXPECT_EQ(newer->num_files, 1u);
    EXPECT_EQ(filling->num_files, 4u);
    EXPECT_GT(dirhashsize, maxdirhashsize);

}

TEST_F(DirhashTest, PurgeGivesEverythingBack) {
    struct dirhash* d = make(0);
    for (int i = 0; i < 40; i++) enter(d, ("n" + std::to_string(i)).c_str(), static_cast<uint64_t>(i) * 16);
    dirhash_enter_freed(d, 4096, 64);
    EXPECT_EQ(dirhashsize, base_ + 41 * 32);
    dirhash_purge_entries(d);
    EXPECT_EQ(d->size, 0u);
    EXPECT_EQ(d->num_files, 0u);
    EXPECT_EQ(dirhashsize, base_);
    EXPECT_EQ(candidates(d, "n7"), "");
    dirhash_put(d);
    dirhash_purge(&dirs_[0]);
    EXPECT_EQ(dirs_[0], nullptr);
}

}  // namespace
