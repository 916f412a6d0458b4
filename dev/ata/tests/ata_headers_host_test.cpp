// The public headers compile on their own, in any order.
#include "dev/ata/satavar.h"
#include "dev/ata/atabus_ioctl.h"
#include "dev/ata/atavar.h"

#include <gtest/gtest.h>

TEST(AtaHeaders, RequestRecordsCarryTheirFields) {
    struct ata_command cmd {};
    cmd.flags = CMDF_READ | CMDF_LBA48;
    EXPECT_EQ(cmd.flags, 0x4001);
    EXPECT_EQ(sizeof(struct ataparams), 512u);
}
