// Specific data: key reuse, container growth, reads past the container,
// and each destructor running once.

#include "sys/ktest.h"
#include "sys/specificdata.h"

namespace {

// Destructor calls, by datum.
struct dtor_log {
    int calls[4];
};
dtor_log sd_log;
int sd_values[4];

void count_dtor(void* data) {
    for (int i = 0; i < 4; i++)
        if (data == &sd_values[i]) sd_log.calls[i]++;
}

}  // namespace

KTEST(specificdata, deleted_key_is_reused_without_its_old_datum) {
    sd_log = {};
    specificdata_domain_t sd = specificdata_domain_create();
    specificdata_key_t k0, k1, again;
    KT_ASSERT_EQ(specificdata_key_create(sd, &k0, count_dtor), 0);
    KT_ASSERT_EQ(specificdata_key_create(sd, &k1, nullptr), 0);
    KT_EXPECT_EQ(k0, 0u);
    KT_EXPECT_EQ(k1, 1u);
    specificdata_reference ref;
    KT_ASSERT_EQ(specificdata_init(sd, &ref), 0);
    specificdata_setspecific(sd, &ref, k0, &sd_values[0]);
    specificdata_setspecific(sd, &ref, k1, &sd_values[1]);
    specificdata_key_delete(sd, k0);
    KT_EXPECT_EQ(sd_log.calls[0], 1);  // the deletion destroyed the datum
    KT_ASSERT_EQ(specificdata_key_create(sd, &again, count_dtor), 0);
    KT_EXPECT_EQ(again, k0);
    KT_EXPECT_EQ(specificdata_getspecific(sd, &ref, again), (void*)nullptr);
    KT_EXPECT_EQ(specificdata_getspecific(sd, &ref, k1), (void*)&sd_values[1]);
    specificdata_fini(sd, &ref);
    KT_EXPECT_EQ(sd_log.calls[0], 1);  // not again at the finish
    KT_EXPECT_EQ(sd_log.calls[1], 0);  // the no-op destructor of k1
}

KTEST(specificdata, later_key_grows_the_container_and_keeps_older_data) {
    sd_log = {};
    specificdata_domain_t sd = specificdata_domain_create();
    specificdata_key_t k0, k1, k2;
    KT_ASSERT_EQ(specificdata_key_create(sd, &k0, count_dtor), 0);
    specificdata_reference a, b;
    specificdata_init(sd, &a);
    specificdata_init(sd, &b);
    // Nothing stored yet: no container.
    KT_EXPECT_EQ(specificdata_getspecific(sd, &a, k0), (void*)nullptr);
    specificdata_setspecific(sd, &a, k0, &sd_values[0]);
    KT_ASSERT_EQ(specificdata_key_create(sd, &k1, count_dtor), 0);
    // a's container has one slot: a key beyond it reads NULL.
    KT_EXPECT_EQ(specificdata_getspecific_unlocked(sd, &a, k1), (void*)nullptr);
    specificdata_setspecific(sd, &a, k1, &sd_values[1]);
    KT_EXPECT_EQ(specificdata_getspecific(sd, &a, k0), (void*)&sd_values[0]);
    KT_EXPECT_EQ(specificdata_getspecific(sd, &a, k1), (void*)&sd_values[1]);
    KT_ASSERT_EQ(specificdata_key_create(sd, &k2, count_dtor), 0);
    specificdata_setspecific(sd, &b, k2, &sd_values[2]);
    specificdata_setspecific(sd, &b, k0, &sd_values[3]);  // fast path now
    // Deleting k1 reaches the grown container of a, and only it.
    specificdata_key_delete(sd, k1);
    KT_EXPECT_EQ(sd_log.calls[1], 1);
    KT_EXPECT_EQ(specificdata_getspecific(sd, &a, k1), (void*)nullptr);
    specificdata_fini(sd, &a);
    specificdata_fini(sd, &b);
    const int once[4] = {1, 1, 1, 1};
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(sd_log.calls[i], once[i]);
}
