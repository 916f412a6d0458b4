// Anonymous objects: the 32-bit layout of their records, and the slot
// store of an object above 64 pages (clusters of 16 slots in a hash).

#include <stddef.h>

#include "sys/ktest.h"
#include "uvm/uvm_aobj.h"

KTEST_TARGET(uvm_aobj, records_have_the_boards_layout) {
    // Both come from 88-byte allocations (kmem, the "uaoeltpl" pool).
    KT_EXPECT_EQ(sizeof(struct uvm_aobj), (size_t)88);
    KT_EXPECT_EQ(sizeof(struct uao_swhash_elt), (size_t)88);
    KT_EXPECT_EQ(offsetof(struct uvm_aobj, ao_obj), (size_t)0);
    KT_EXPECT_EQ(offsetof(struct uvm_aobj, ao_pages), (size_t)48);
    KT_EXPECT_EQ(offsetof(struct uao_swhash_elt, tag), (size_t)8);
    KT_EXPECT_EQ(offsetof(struct uao_swhash_elt, slots), (size_t)20);
}

KTEST(uvm_aobj, a_65_page_object_keeps_slots_in_clusters_of_16) {
    uao_init();
    struct uvm_object* o = uao_create(65 * 4096, 0);
    struct uvm_aobj* a = reinterpret_cast<struct uvm_aobj*>(o);
    KT_ASSERT_EQ(a->ao_slots, (int*)nullptr);
    KT_EXPECT_EQ(a->ao_slothashmask, 3ul);
    mutex_enter(o->vmobjlock);
    KT_EXPECT_EQ(uao_set_swslot(o, 17, 5), 0);
    struct uao_swhash_elt* e = a->ao_slothash[1].lh_first;
    KT_ASSERT_NE(e, (struct uao_swhash_elt*)nullptr);
    KT_EXPECT_EQ(e->tag, (int64_t)1);
    KT_EXPECT_EQ(e->count, 1);
    KT_EXPECT_EQ(uao_find_swslot(o, 17), 5);
    KT_EXPECT_EQ(uao_find_swslot(o, 1), 0);
    KT_EXPECT_EQ(uao_set_swslot(o, 17, 0), 5);
    KT_EXPECT_EQ(a->ao_slothash[1].lh_first, (struct uao_swhash_elt*)nullptr);
    mutex_exit(o->vmobjlock);
    uao_detach(o);
}
