// Producer/consumer queues, callback lists and run-once.

#include <stdint.h>

#include <machine/cpu.h>

#include "sys/callback.h"
#include "sys/ktest.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/once.h"
#include "sys/pcq.h"

KTEST(pcq, holds_one_less_than_its_slots_in_order_across_wrap) {
    pcq_t* q = pcq_create(4, KM_SLEEPOK);
    KT_ASSERT_NE(q, (pcq_t*)nullptr);
    KT_EXPECT_EQ(pcq_maxitems(q), 4u);
    int items[8];
    // Several rounds so the indices wrap around the slots.
    for (int round = 0; round < 3; round++) {
        KT_EXPECT_EQ(pcq_peek(q), (void*)nullptr);
        KT_EXPECT_EQ(pcq_get(q), (void*)nullptr);
        for (int i = 0; i < 3; i++) KT_EXPECT_TRUE(pcq_put(q, &items[i + round]));
        KT_EXPECT_FALSE(pcq_put(q, &items[7]));  // the fourth is refused
        KT_EXPECT_EQ(pcq_peek(q), (void*)&items[round]);
        for (int i = 0; i < 3; i++) KT_EXPECT_EQ(pcq_get(q), (void*)&items[i + round]);
        KT_EXPECT_EQ(pcq_get(q), (void*)nullptr);
    }
    pcq_destroy(q);
}

// The slot count, the index word and the slots each start a cache line,
// so every queue must be 64-byte aligned whatever its slot count.  Several
// live at once, so that they are not all the one block a class hands out
// first.
KTEST(pcq, queues_are_cache_line_aligned) {
    const size_t counts[] = {2, 3, 5, 8};
    for (size_t n : counts) {
        pcq_t* q[4];
        for (auto& one : q) {
            one = pcq_create(n, KM_SLEEPOK);
            KT_ASSERT_NE(one, (pcq_t*)nullptr);
            KT_EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 64, 0u);
            KT_EXPECT_TRUE(pcq_put(one, &n));
            KT_EXPECT_EQ(pcq_get(one), static_cast<void*>(&n));
        }
        for (auto* one : q) pcq_destroy(one);
    }
}

namespace {

struct rr_entry {
    struct callback_entry ce;
    int id;
    int stop;  // nonzero: the walk stops here
};
int rr_log[16];
int rr_n;

int rr_func(struct callback_entry* ce, void* obj, void* arg) {
    auto* e = static_cast<rr_entry*>(obj);
    if (rr_n < 16) rr_log[rr_n++] = e->id;
    return e->stop;
}

int once_calls;
int once_fail() {
    once_calls++;
    return 22;
}

struct thread_fixture {
    struct lwp* saved;
    struct lwp me{};
    thread_fixture() : saved(curlwp) { curcpu()->ci_curlwp = &me; }
    ~thread_fixture() { curcpu()->ci_curlwp = saved; }
};

}  // namespace

KTEST(callback, round_robin_resumes_after_the_stopping_entry) {
    thread_fixture f;
    struct callback_head ch;
    callback_head_init(&ch, SPL_NONE);
    KT_EXPECT_EQ(callback_run_roundrobin(&ch, nullptr), 0);  // empty list

    rr_entry e[4] = {{{}, 1, 0}, {{}, 2, 7}, {{}, 3, 0}, {{}, 4, 0}};
    for (auto& x : e) callback_register(&ch, &x.ce, &x, rr_func);

    rr_n = 0;
    KT_EXPECT_EQ(callback_run_roundrobin(&ch, nullptr), 7);
    KT_ASSERT_EQ(rr_n, 2);
    KT_EXPECT_EQ(rr_log[1], 2);
    e[1].stop = 0;
    rr_n = 0;
    KT_EXPECT_EQ(callback_run_roundrobin(&ch, nullptr), 0);
    static const int want[] = {3, 4, 1, 2};
    KT_ASSERT_EQ(rr_n, 4);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(rr_log[i], want[i]);

    // Unregistering the cursor's entry moves the cursor on.
    e[1].stop = 7;
    rr_n = 0;
    (void)callback_run_roundrobin(&ch, nullptr);  // 3 4 1 2: cursor at 3
    callback_unregister(&ch, &e[2].ce);
    rr_n = 0;
    e[1].stop = 0;
    (void)callback_run_roundrobin(&ch, nullptr);
    static const int want2[] = {4, 1, 2};
    KT_ASSERT_EQ(rr_n, 3);
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(rr_log[i], want2[i]);
    callback_head_destroy(&ch);
}

KTEST(once, failed_run_is_remembered) {
    thread_fixture f;
    once_init();
    ONCE_DECL(ctl);
    ctl = {ONCE_VIRGIN, 0};  // static: a repeated run starts afresh
    once_calls = 0;
    KT_EXPECT_EQ(RUN_ONCE(&ctl, once_fail), 22);
    KT_EXPECT_EQ(RUN_ONCE(&ctl, once_fail), 22);
    KT_EXPECT_EQ(_run_once(&ctl, once_fail), 22);
    KT_EXPECT_EQ(once_calls, 1);
}
