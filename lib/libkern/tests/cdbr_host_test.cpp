// The constant database reader on images too large for the in-kernel
// tests: the 2- to 4-byte table widths.  One record, so any index values
// name it.  Host only.

#include <gtest/gtest.h>

#include <vector>

#include "lib/libkern/cdbr.h"
#include "lib/libkern/tests/cdb_builder.h"

namespace {

std::vector<uint8_t> one_record(uint32_t slots, uint32_t data_size, size_t* data_pos) {
    const unsigned iw = cdbtest::width_for(slots), ow = cdbtest::width_for(data_size);
    size_t pos = 40 + size_t{slots} * iw;
    pos = (pos + ow - 1) / ow * ow;
    *data_pos = pos + 2 * ow;
    std::vector<uint8_t> img(*data_pos + data_size, 0);
    const char magic[] = "VXCDB\n";
    std::copy(magic, magic + 6, img.begin());
    img[7] = 1;
    cdbtest::put_le(&img[24], data_size, 4);
    cdbtest::put_le(&img[28], 1, 4);
    cdbtest::put_le(&img[32], slots, 4);
    cdbtest::put_le(&img[pos + ow], data_size, ow);  // record 0 is the whole data area
    for (uint32_t i = 0; i < data_size; ++i) img[*data_pos + i] = static_cast<uint8_t>(i * 7);
    return img;
}

}  // namespace

TEST(cdbr_host, wide_tables) {
    struct Case {
        uint32_t slots, data_size;
    };
    const Case kCases[] = {{65535, 10}, {65536, 10}, {100, 65535}, {100, 65536}, {70000, 70000}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.data_size << " bytes");
        size_t data_pos;
        std::vector<uint8_t> img = one_record(c.slots, c.data_size, &data_pos);
        struct cdbr* db = cdbr_open_mem(img.data(), img.size(), 0, nullptr, nullptr);
        ASSERT_NE(db, nullptr);
        const void* data;
        size_t len;
        ASSERT_EQ(cdbr_find(db, "k", 1, &data, &len), 0);
        EXPECT_EQ(data, img.data() + data_pos);
        EXPECT_EQ(len, c.data_size);
        cdbr_close(db);
        // One byte short is refused.
        EXPECT_EQ(cdbr_open_mem(img.data(), img.size() - 1, 0, nullptr, nullptr), nullptr);
    }
}
