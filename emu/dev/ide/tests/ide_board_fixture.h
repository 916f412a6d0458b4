// A board with an IDE controller built from --ide text and --disk images,
// and the accesses the emulator's IDE tests make to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/options.h"
#include "board/registry.h"

namespace emu {

class IdeBoardFixture : public ::testing::Test {
protected:
    IdeBoardFixture() : board(clock, BoardConfig{}) {}
    ~IdeBoardFixture() override {
        for (const std::string& p : paths) std::remove(p.c_str());
    }
    // A temporary image of `sectors` sectors with the given drive options.
    void disk(size_t sectors, const std::string& opts = "") {
        char name[] = "/tmp/sorvik-ide-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
        close(fd);
        paths.push_back(name);
        DiskSpec d;
        std::string err;
        ASSERT_TRUE(parse_disk_spec(paths.back() + opts, d, err)) << err;
        host.disks.push_back(BlockStore::open(d, err));
        ASSERT_TRUE(host.disks.back()) << err;
    }
    bool ide(const std::string& text, std::string& err) {
        DeviceSpec spec;
        if (!parse_device_spec(text, spec, err) || !create_ide(board, spec, host, err)) return false;
        board.firmware_configure();
        clock.advance(Clock::us_to_cycles(2000));
        clock.run_due();
        return true;
    }
    uint8_t in8(uint16_t port) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(Dc21285::kIoBase + port, 1, v, Access::Read));
        return static_cast<uint8_t>(v);
    }
    void out8(uint16_t port, uint8_t v) { EXPECT_TRUE(board.write(Dc21285::kIoBase + port, 1, v)); }
    // The capacity the drive at (cmd, unit) reports in words 60-61, or -1
    // when nothing answers there.
    long capacity(uint16_t cmd, unsigned unit) {
        out8(cmd + 6, static_cast<uint8_t>(0xa0 | unit << 4));
        if (in8(cmd + 7) == 0xff) return -1;
        out8(cmd + 7, 0xec);
        clock.advance(Clock::us_to_cycles(100));
        clock.run_due();
        if (in8(cmd + 7) != 0x58) return -2;
        std::vector<uint16_t> w(256);
        for (auto& x : w) {
            uint32_t v = 0;
            EXPECT_TRUE(board.read(Dc21285::kIoBase + cmd, 2, v, Access::Read));
            x = static_cast<uint16_t>(v);
        }
        return long(w[60]) | long(w[61]) << 16;
    }
    uint32_t cfg(unsigned dev, unsigned fn, unsigned reg) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(Dc21285::kConfig0Base + (dev << 11) + (fn << 8) + reg, 4, v, Access::Read));
        return v;
    }

    Clock clock;
    CatsBoard board;
    HostBacking host;
    std::vector<std::string> paths;
};

}  // namespace emu
