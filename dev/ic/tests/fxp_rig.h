// An i8255x on the host: an SCB register file with just enough of the chip
// behind it (the command unit walking command blocks through DMA, with
// suspend and resume; the receive unit filling frames at descriptor + its
// size; the statistics dump; a 93C46 behind the EEPROM lines, an MDI
// register with no PHY), over the strict-cache DMA tag of the Tulip rig:
// the chip reads and writes only the device copy of each buffer, so a
// missing sync shows as stale bytes.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "dev/ic/fxpreg.h"
#include "dev/ic/fxpvar.h"
#include "dev/ic/tests/tlp_fake_csr.h"
#include "dev/ic/tests/tulip_rig.h"

namespace fxp_test {

struct sent_frame {
    std::vector<uint8_t> bytes;  // as gathered, before the chip's own padding to 60
    std::vector<std::pair<uint32_t, uint32_t>> tbds;  // (bus address, length)
    uint16_t command;
    uint8_t threshold;
    std::array<uint8_t, 8> ipcb;  // the offload block of command 9
    int slot;
};

// Receive-unit and command-unit states as the SCB status byte shows them.
enum : uint8_t { CU_IDLE = 0, CU_SUSPENDED = 1, CU_ACTIVE = 2 };
enum : uint8_t { RU_IDLE = 0, RU_SUSPENDED = 1, RU_NORES = 2, RU_READY = 4 };

struct rx_extra {
    uint16_t status = 0;    // OR'd into the descriptor's status
    int actual = -1;        // replaces the actual size
    uint16_t vlan = 0;      // extended descriptors: the tag, host order
    uint8_t csum = 0;       // extended descriptors: checksum status
};

struct fake_fxp {
    tlp_test::fake_dma* dma = nullptr;
    uint32_t cdbase = 0;
    int rfa_size = FXP_RFD_SIZE;
    bool inline_tbd = false;  // the extended transmit block

    uint8_t statack = 0;
    uint8_t cus = CU_IDLE, rus = RU_IDLE;
    uint32_t general = 0;
    uint32_t cu_ptr = 0, ru_ptr = 0, dump_addr = 0;
    bool stuck = false;     // the command byte is never taken
    int busy_reads = 0;     // reads of the command byte that still show a command
    bool hold_cu = false;   // start and resume are taken but nothing runs
    int never_complete = -1;  // blocks of this command the unit stays busy on
    int missed = 0;         // frames that found the receive unit not ready
    uint32_t counters[18] = {};  // what the next dump writes, then zeroed

    std::vector<uint8_t> commands;  // every command byte written
    std::vector<uint32_t> ports;    // port register writes
    std::vector<sent_frame> sent;
    std::vector<std::vector<uint8_t>> configs;
    std::vector<std::array<uint8_t, 6>> ias;
    std::vector<std::vector<std::array<uint8_t, 6>>> mcs;
    std::vector<std::vector<uint32_t>> ucodes;
    std::string faults;

    tlp_test::Eeprom93cx6 rom;
    uint32_t mdi = 0;

    uint8_t* dev(uint32_t bus, size_t len) { return dma->dev_ptr(bus, len); }
    uint32_t slot_addr(int i) const { return cdbase + 144u * (uint32_t)i; }
    int slot_of(uint32_t bus) const { return (int)((bus - cdbase) / 144); }

    void command(uint8_t v);
    void run_cu(uint32_t addr);
    void resume();
    // The chip takes a frame off the wire; false when the receive unit was
    // not ready (a missed frame).
    bool receive(const std::vector<uint8_t>& f, const rx_extra& x = {});
};

struct bus_space* space_tag(fake_fxp* chip);

}  // namespace fxp_test
