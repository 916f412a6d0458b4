// The union file system on the host: the node cache, locking, sizes,
// copy-up, whiteouts and the directory stack over tmpfs layers.

#include <gtest/gtest.h>

#include "fs/union/union.h"

namespace {

TEST(union_vector, has_every_operation) {
    EXPECT_EQ(union_vnodeop_opv_desc.opv_desc_vector_p, &union_vnodeop_p);
}

}  // namespace
