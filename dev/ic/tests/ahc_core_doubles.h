// What the aic7xxx core's host tests put in place of its neighbours: the
// midlayer entry points it calls (recorded), and small versions of the
// initialisation and negotiation routines (aic7xxx_init.cpp,
// aic7xxx_msg.cpp) that record their calls.  A rig holds an adapter over
// the fake chip with a pool built as initialisation builds it.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "dev/ic/aic7xxxvar.h"
#include "dev/ic/tests/ahc_fake_chip.h"

struct consdev;

namespace ahc_test {

struct width_call {
    int target;
    char channel;
    unsigned width;
    unsigned type;
};
struct rate_call {
    int target;
    char channel;
    bool has_row;
    unsigned period, offset, ppr;
    unsigned type;
};

struct Calls {
    std::vector<scsipi_xfer*> done;  // scsipi_done, in order
    int restarts = 0;
    int shutdowns = 0;
    int renegotiations = 0;
    int message_phases = 0;
    int update_neg = 0;
    int bus_intr = 0;
    std::vector<width_call> widths;
    std::vector<rate_call> rates;
    std::vector<scsipi_xfer_mode> modes;  // AEV_XFER_MODE reports
    int chan_freezes = 0, chan_thaws = 0;
    void clear() { *this = Calls{}; }
};
extern Calls calls;

// An adapter named ahc0 with `slots` chip SCB slots, the pool's first
// chunk of 16 SCBs, the shared area, a tstate for our ID 7 (and for 7 on
// channel B when twin), and the sequencer running.
struct Rig {
    FakeChip chip;
    FakeDma dma;
    struct device dev {};
    ahc_adapter_state* ahc;
    std::vector<std::unique_ptr<scsipi_periph>> periphs;
    std::vector<std::unique_ptr<scsipi_xfer>> xfers;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;

    explicit Rig(unsigned slots = 16, uint32_t features = AHC_ULTRA | AHC_WIDE, uint32_t flags = 0);
    ~Rig();

    scsipi_periph* periph(int target, int lun = 0, int channel = 0);
    // A transfer to target/lun with a CDB of cmdlen bytes (0x28, then
    // 1, 2, ...) and datalen bytes of data (a fresh buffer).
    scsipi_xfer* xfer(int target, int cmdlen = 10, int datalen = 0, int lun = 0, uint32_t control = XC_DATA_IN,
                      int channel = 0);
    // Runs xs through the adapter's request routine.
    void run(scsipi_xfer* xs);
    // The SCB carrying xs, or null.
    ahc_scb* scb_of(scsipi_xfer* xs);
    // The sequencer's side: posts tags into the queue-out FIFO (and the
    // command-complete status), and reads the queue-in FIFO.
    void post_done(std::initializer_list<unsigned> tags);
    std::vector<unsigned> qin() const;
    // The sequencer has taken every queued command.
    void take_all();  // tags from the sequencer's position to the end
    // The tags in the order the sequencer fetches them: from scratch 0x39,
    // following each fetched hardware SCB's next field, one per queue-in
    // entry.  The test checks they are the queue-in entries.
    std::vector<unsigned> fetch_chain();
    ahc_hw_scb* hscb(unsigned tag);
    void fill_slot(unsigned slot, unsigned tag, unsigned next = SCB_LIST_NULL);
    bool done(scsipi_xfer* xs) const;
    scsipi_channel* chan(int channel = 0) { return channel == 0 ? &ahc->sc_channel : &ahc->sc_channel_b; }
    std::string take_printed();

private:
    struct consdev* saved_cn_tab_ = nullptr;
};

}  // namespace ahc_test
