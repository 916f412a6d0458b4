// Work queues on the host's threads: batches, names and thread flags, and
// destruction behind the queued work.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/workqueue.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

namespace {

struct job {
    struct work wk;  // first, as the queue requires
    int id;
    struct workqueue* requeue_on = nullptr;
    int requeues = 0;  // times the item queues itself again when run
};

std::vector<int> order;
std::vector<std::string> ran_in;

void run_job(struct work* wk, void* arg) {
    auto* j = reinterpret_cast<job*>(wk);
    order.push_back(j->id);
    ran_in.push_back(host::thread_name(curlwp));
    EXPECT_EQ(arg, &order);
    if (j->requeues > 0) {
        j->requeues--;
        workqueue_enqueue(j->requeue_on, &j->wk, nullptr);
        // Marks the end of this item's batch: anything queued now runs
        // after it, in a later batch.
        order.push_back(-j->id);
    }
}

class Workqueue : public ::testing::Test {
protected:
    void SetUp() override {
        order.clear();
        ran_in.clear();
    }
};

TEST_F(Workqueue, OneWorkerNamedAsTheQueueRunsItemsInOrder) {
    struct workqueue* wq = nullptr;
    ASSERT_EQ(workqueue_create(&wq, "testwq", run_job, &order, 100, SPL_VM, WQ_MPSAFE), 0);
    ASSERT_EQ(host::kthreads_created.size(), 1u);
    EXPECT_EQ(host::kthreads_created[0].name, "testwq");
    EXPECT_EQ(host::kthreads_created[0].pri, 100);
    EXPECT_EQ(host::kthreads_created[0].flags, KTHREAD_MPSAFE);
    job a{{}, 1}, b{{}, 2}, c{{}, 3};
    workqueue_enqueue(wq, &a.wk, nullptr);
    workqueue_enqueue(wq, &b.wk, nullptr);
    workqueue_enqueue(wq, &c.wk, nullptr);
    host::run_ready();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ran_in, (std::vector<std::string>{"testwq", "testwq", "testwq"}));
    workqueue_destroy(wq);
}

TEST_F(Workqueue, ItemQueuedDuringABatchRunsInTheNext) {
    struct workqueue* wq = nullptr;
    ASSERT_EQ(workqueue_create(&wq, "batch", run_job, &order, 100, SPL_VM, 0), 0);
    // Item 1 queues itself again while its batch {1, 2} runs: 2 must still
    // run in this batch, and 1 again in the next.
    job first{{}, 1, wq, 1};
    job second{{}, 2};
    workqueue_enqueue(wq, &first.wk, nullptr);
    workqueue_enqueue(wq, &second.wk, nullptr);
    host::run_ready();
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, 1}));
    workqueue_destroy(wq);
}

TEST_F(Workqueue, DestroyWaitsForEarlierItems) {
    struct workqueue* wq = nullptr;
    ASSERT_EQ(workqueue_create(&wq, "dtor", run_job, &order, 100, SPL_VM, 0), 0);
    job a{{}, 1}, b{{}, 2};
    workqueue_enqueue(wq, &a.wk, nullptr);
    workqueue_enqueue(wq, &b.wk, nullptr);
    EXPECT_TRUE(order.empty());
    struct lwp* worker = host::kthreads_created.at(0).l;
    workqueue_destroy(wq);  // sleeps until the worker ran both and exited
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(host::thread_done(worker));
}

TEST_F(Workqueue, PerCpuAndTimeSharedWorkers) {
    struct workqueue* wq = nullptr;
    ASSERT_EQ(workqueue_create(&wq, "pcpu", run_job, &order, 30, SPL_NONE, WQ_PERCPU), 0);
    ASSERT_EQ(host::kthreads_created.size(), 1u);  // one CPU
    EXPECT_EQ(host::kthreads_created[0].name, "pcpu/0");
    EXPECT_EQ(host::kthreads_created[0].flags, KTHREAD_TS);
    job a{{}, 4};
    workqueue_enqueue(wq, &a.wk, curcpu());
    host::run_ready();
    EXPECT_EQ(order, (std::vector<int>{4}));
    workqueue_destroy(wq);
}

}  // namespace
