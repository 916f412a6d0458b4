// Instruction cost of the completion of an error-free asynchronous command
// (scsipi_done through the periph's done hook and the freeing of the
// transfer), over an adapter that holds each command until the case
// completes it; tools/bench-kernel.sh profiles scsipi_done.

#include "dev/scsipi/scsipiconf.h"
#include "kern/tests/running_clock.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/systm.h"

namespace {

constexpr int kRounds = 64;

// The command most recently passed with AREQ_RUN_XFER. Each round clears it first, so the
// assertion after scsipi_command shows that this round's command reached the adapter and is not a
// leftover pointer.
struct scsipi_xfer* held;
int dones;

void bench_request(struct scsipi_channel*, scsipi_adapter_req_t req, void* arg) {
    // Other requests are dropped, as arg is a transfer only for AREQ_RUN_XFER.
    if (req == AREQ_RUN_XFER) held = static_cast<struct scsipi_xfer*>(arg);
}
// Adds 1 for a clean completion and 0 for a failed one, so one failed round leaves dones at 63
// instead of 64.
void bench_done(struct scsipi_xfer*, int error) { dones += error == 0; }
void bench_printaddr(struct scsipi_periph*) {}
int bench_sense(struct scsipi_xfer*) { return 0; }
void bench_cmd(struct scsipi_xfer*) {}
void bench_kill(struct scsipi_periph*) {}

const struct scsipi_bustype bench_bustype = {SCSIPI_BUSTYPE_SCSI, bench_cmd, bench_sense, bench_printaddr,
                                             bench_kill, nullptr};
const struct scsipi_periphsw bench_sw = {nullptr, nullptr, nullptr, bench_done};

struct device bench_dev;
struct scsipi_adapter bench_adapt;
struct scsipi_channel bench_chan;

}  // namespace

KTEST_AT(bench, scsipi_done_async, KTEST_POINT_ROOT) {
    ktest_clock::running_clock clock;  // the completion thread starts while the case sleeps
    bench_adapt.adapt_dev = &bench_dev;
    bench_adapt.adapt_nchannels = 1;
    bench_adapt.adapt_openings = 4;
    bench_adapt.adapt_max_periph = 4;
    bench_adapt.adapt_request = bench_request;
    bench_chan.chan_bustype = &bench_bustype;
    bench_chan.chan_name = "benchbus";
    bench_chan.chan_adapter = &bench_adapt;
    bench_chan.chan_ntargets = 1;
    bench_chan.chan_nluns = 1;
    bench_chan.chan_id = 7;
    KT_ASSERT_EQ(scsipi_channel_init(&bench_chan), 0);
    // Gives the completion thread up to 1000 one-tick sleeps to set its flag; the assertion below
    // turns a thread that failed to start into a failure instead of a hang.
    for (int i = 0; i < 1000 && (bench_chan.chan_flags & CF_THREAD_ACTIVE) == 0; i++)
        (void)kpause("scbench", false, 1, nullptr);
    KT_ASSERT_TRUE((bench_chan.chan_flags & CF_THREAD_ACTIVE) != 0);
    struct scsipi_periph* p = scsipi_alloc_periph(0);
    KT_ASSERT_TRUE(p != nullptr);
    p->periph_channel = &bench_chan;
    p->periph_switch = &bench_sw;
    p->periph_version = 3;
    scsipi_insert_periph(&bench_chan, p);

    static const uint8_t tur[6] = {};
    // Each round completes its command before the next is issued, so 64 rounds run within 4
    // adapter openings.
    for (int i = 0; i < kRounds; i++) {
        held = nullptr;
        KT_ASSERT_EQ(scsipi_command(p, tur, sizeof tur, nullptr, 0, 0, 1000, nullptr, XC_ASYNC | XC_NOSLEEP), 0);
        KT_ASSERT_TRUE(held != nullptr);
        scsipi_done(held);
    }
    KT_EXPECT_EQ(dones, kRounds);
    // Back to 0 active and 4 openings: each completion returned what its command took.
    KT_EXPECT_EQ(p->periph_active, 0);
    KT_EXPECT_EQ(bench_adapt.adapt_openings, 4);

    scsipi_channel_shutdown(&bench_chan);
    scsipi_remove_periph(&bench_chan, p);
    // The callout is embedded in the periph, so it has to be destroyed before the memory is freed.
    callout_destroy(&p->periph_callout);
    kmem_free(p, sizeof *p);
}
