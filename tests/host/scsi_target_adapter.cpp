// The emulator's SCSI target core as a host adapter of the host-built
// midlayer (tests/host/scsi_target_adapter.h).

#include "scsi_target_adapter.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "dev/scsipi/atapiconf.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/iostat.h"
#include "sys/rnd.h"
#include "sys/cons.h"
#include "sys/kthread.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

// Plays the part of a disk controller for the kernel's SCSI midlayer, with emulated units in place
// of hardware. The constructor installs the autoconfiguration tables for the first live adapter
// and fills in the channel; `attach` then lets the real bus code probe it. Transfers enter through
// `request`, which may hold them, queue them for `intr_thread` or run them at once, and they all
// meet in `run_xfer`, which calls the unit and maps its status to a midlayer error. Units must be
// added before `attach` if the probe is to find them. The `adapters` list is shared state: the
// midlayer's callbacks find their object through it, and the last destructor takes the tables out
// again.
extern "C" int scsiprint(void* aux, const char* pnp);

namespace scsi_test {

using emu::scsi::LunConfig;
using emu::scsi::Phase;
using emu::scsi::Target;

namespace {

// The fake adapter's autoconfiguration: a driver "tscsi" offering both
// adapter attributes, a pseudo row per adapter, and the row that puts a
// SCSI bus on it (ATAPI buses attach at any "atapi" parent already).
int tscsi_match(device_t, struct cfdata*, void*) { return 1; }
void tscsi_attach(device_t, device_t, void*) {}
int tscsi_detach(device_t, int) { return 0; }
// One locator, "channel", whose default of -1 means no particular channel; `scsibus_loc` holds the
// same -1.
const struct cfiattrdata tscsi_scsi_iattr = {"scsi", 1, {{"channel", "-1", -1}}};
const struct cfiattrdata tscsi_atapi_iattr = {"atapi", 0, {}};
const struct cfiattrdata* const tscsi_attrs[] = {&tscsi_scsi_iattr, &tscsi_atapi_iattr, nullptr};
struct cfdriver tscsi_cd = {{}, {}, nullptr, "tscsi", DEVCLASS_OTHER, 0, tscsi_attrs};
struct cfattach tscsi_ca = {"tscsi", {}, 0, DEVF_PRIV_ALLOC, tscsi_match, tscsi_attach, tscsi_detach,
                            nullptr, nullptr, nullptr};
// Ties the scsibus row to a "tscsi" parent of any unit number, so one row serves all live
// adapters.
const struct cfparent under_tscsi = {"scsi", "tscsi", DEVUNIT_ANY};
int scsibus_loc[1] = {-1};
// The null row ends the table; autoconfiguration walks it without a length.
struct cfdata tscsi_rows[] = {
    {"scsibus", "scsibus", 0, CFSTATE_STAR, scsibus_loc, 0, &under_tscsi},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
struct cfdata tscsi_pseudo = {"tscsi", "tscsi", 0, CFSTATE_STAR, nullptr, 0, nullptr};

// Live adapters in order of construction. Empty means that the tables are not installed and that
// `cold` and `cn_tab` have their own values.
std::vector<TargetAdapter*> adapters;
int saved_cold;
struct consdev* saved_cn_tab;

// The midlayer's callbacks carry a channel but no object pointer, so the owner is found by
// comparing channel addresses. Null when no live adapter has that channel.
TargetAdapter* owner_of(struct scsipi_channel* chan) {
    for (TargetAdapter* a : adapters)
        if (a->channel() == chan) return a;
    return nullptr;
}

// Disk and CD both come to 1 MiB, as 2048 blocks of 512 bytes or 512 blocks of 2048. A tape starts
// at 0 bytes and grows through `resize`.
size_t default_bytes(LunConfig::Type type) {
    switch (type) {
    case LunConfig::Type::Disk: return 2048 * 512;
    case LunConfig::Type::Cd: return 512 * 2048;
    case LunConfig::Type::Tape:
    case LunConfig::Type::Unknown: break;
    }
    return 0;
}

// Strips blanks at both ends but keeps those inside: for "  AB " the first non-blank is at 2 and
// the last at 3, so 2 characters from index 2 remain. An all-blank string gives "".
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace

bool MemMedium::read(uint64_t off, void* buf, size_t n) {
    // Testing `off` first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. With 1024 bytes of data and `off` 1000, an `n` of 24 passes and 25 is refused.
    if (off > data.size() || n > data.size() - off) return false;
    memcpy(buf, data.data() + off, n);
    return true;
}

bool MemMedium::write(uint64_t off, const void* buf, size_t n) {
    if (read_only || off > data.size() || n > data.size() - off) return false;
    memcpy(data.data() + off, buf, n);
    return true;
}

FileMedium::FileMedium(const std::string& path, bool writable) : writable_(writable) {
    // A failed open leaves a negative `fd_`, which the other methods test for, so the object can
    // still be used and merely refuses everything.
    fd_ = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (fd_ < 0) ADD_FAILURE() << "cannot open " << path << ": " << strerror(errno);
}

FileMedium::~FileMedium() {
    if (fd_ >= 0) ::close(fd_);
}

uint64_t FileMedium::size() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool FileMedium::read(uint64_t off, void* buf, size_t n) {
    if (fd_ < 0) return false;
    // A short read counts as failure, so a range that runs past the end of the file is refused as
    // `MemMedium` refuses it.
    return ::pread(fd_, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

bool FileMedium::write(uint64_t off, const void* buf, size_t n) {
    if (fd_ < 0 || !writable_) return false;
    // Unlike `MemMedium::write`, a write beyond the end extends the file.
    return ::pwrite(fd_, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

bool FileMedium::resize(uint64_t bytes) {
    return fd_ >= 0 && writable_ && ::ftruncate(fd_, static_cast<off_t>(bytes)) == 0;
}

// A bad key is reported as a test failure without stopping the test; the caller then gets the
// configuration as far as it was built.
LunConfig lun_config(LunConfig::Type type, const emu::scsi::LunKeys& keys) {
    LunConfig cfg;
    std::string err;
    if (!emu::scsi::build_lun_config(type, keys, cfg, err)) ADD_FAILURE() << "unit keys: " << err;
    return cfg;
}

// `units_` is a flat table indexed by target * kLuns + lun. It owns the media, while `targets_`
// holds the logical units that use them.
TargetAdapter::TargetAdapter(Bus bus, int ntargets, int nluns, int openings)
    : bus_(bus), ntargets_(ntargets), nluns_(nluns), targets_(static_cast<size_t>(ntargets)),
      units_(static_cast<size_t>(ntargets) * Target::kLuns) {
    if (adapters.empty()) {
        prop_test_init();
        config_init();
        // What the peripheral drivers' attach and detach use: entropy
        // sources, statistics, device-switch majors.
        rnd_init();
        // These two run once per process, whereas the steps around them are repeated whenever an
        // adapter is made while no other is alive.
        static bool once;
        if (!once) {
            once = true;
            devsw_init();
            iostat_init();
        }
        EXPECT_EQ(config_cfdriver_attach(&tscsi_cd), 0);
        EXPECT_EQ(config_cfattach_attach("tscsi", &tscsi_ca), 0);
        EXPECT_EQ(config_cfdata_attach(tscsi_rows, 0), 0);
        // With `cold` cleared, kernel code takes its normal paths, in which it may sleep, instead
        // of those for early boot. Console output goes to the host's capture console. Both old
        // values come back in the last destructor.
        saved_cold = cold;
        cold = 0;
        saved_cn_tab = cn_tab;
        cn_tab = &host::capture_cons;
    }
    adapters.push_back(this);
    tables_in_ = true;
    adapter_dev_ = config_attach_pseudo(&tscsi_pseudo);
    EXPECT_NE(adapter_dev_, nullptr);

    adapt_->adapt_dev = adapter_dev_;
    adapt_->adapt_nchannels = 1;
    adapt_->adapt_openings = openings;
    adapt_->adapt_max_periph = openings;
    adapt_->adapt_request = request;
    // The hook sits directly behind the generic record that `adapt_` points to, so the generic
    // record has to stay the first member of `AdapterRecord`.
    adapt_rec_.atapi_probe_device = probe_atapi;

    chan_.chan_adapter = adapt_;
    chan_.chan_channel = 0;
    chan_.chan_ntargets = ntargets;
    chan_.chan_nluns = nluns;
    if (bus == Bus::Scsi) {
        chan_.chan_bustype = &scsi_bustype;
        // With 8 targets the adapter itself is ID 7, and `run_xfer` answers a transfer to that ID
        // with a selection timeout.
        chan_.chan_id = ntargets - 1;
    } else {
        static const struct scsipi_bustype atapi_bustype = {
            SCSIPI_BUSTYPE_ATAPI, atapi_scsipi_cmd, atapi_interpret_sense, atapi_print_addr,
            [](struct scsipi_periph*) {}, nullptr,
        };
        chan_.chan_bustype = &atapi_bustype;
        // No target number equals -1, so on ATAPI the own-ID test in `run_xfer` excludes nothing.
        chan_.chan_id = -1;
        chan_.chan_flags = CF_OPENINGS;
        chan_.chan_openings = openings;
        chan_.chan_max_periph = openings;
    }
}

// The order matters: the bus goes first, while the completion thread still runs and the channel
// can still be looked up, because detaching drivers may send commands. The thread, the adapter
// device and the shared tables follow.
TargetAdapter::~TargetAdapter() {
    if (bus_dev_ != nullptr) { EXPECT_EQ(detach(CFDETACH_FORCE), 0); }
    if (thread_ != nullptr) {
        // The thread sleeps on `pending_`, so that is the address to wake after setting
        // `stopping_`. It clears `thread_` and wakes that address on its way out; until then this
        // object must stay alive.
        const int s = splbio();
        stopping_ = true;
        wakeup(&pending_);
        while (thread_ != nullptr) (void)tsleep(&thread_, 0, "tscsiend", 0);
        splx(s);
    }
    if (adapter_dev_ != nullptr) { EXPECT_EQ(config_detach(adapter_dev_, CFDETACH_FORCE), 0); }
    adapters.erase(std::find(adapters.begin(), adapters.end(), this));
    if (adapters.empty() && tables_in_) {
        // Taken out in the reverse of the order of installation, since the rows refer to the
        // driver and its attachment.
        EXPECT_EQ(config_cfdata_detach(tscsi_rows), 0);
        EXPECT_EQ(config_cfattach_detach("tscsi", &tscsi_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tscsi_cd), 0);
        cn_tab = saved_cn_tab;
        cold = saved_cold;
    }
}

emu::scsi::Lun& TargetAdapter::add(int target, int lun, LunConfig::Type type, const emu::scsi::LunKeys& keys,
                                   size_t bytes) {
    LunConfig cfg = lun_config(type, keys);
    auto mem = std::make_unique<MemMedium>(bytes != 0 ? bytes : default_bytes(type));
    // The medium follows the configuration, so a unit configured read-only also has its writes
    // refused by `MemMedium::write`.
    mem->read_only = cfg.read_only;
    MemMedium* raw = mem.get();
    emu::scsi::Lun& u = add(target, lun, cfg, raw);
    Unit& slot = units_[static_cast<size_t>(target) * Target::kLuns + static_cast<size_t>(lun)];
    // Only the ownership moves; the medium stays at the same heap address, so the pointer already
    // given to the unit remains valid.
    slot.owned = std::move(mem);
    slot.mem = raw;
    return u;
}

emu::scsi::Lun& TargetAdapter::add_file(int target, int lun, LunConfig::Type type, const emu::scsi::LunKeys& keys,
                                        const std::string& path, bool writable) {
    LunConfig cfg = lun_config(type, keys);
    // The file is opened for writing only if both the caller and the unit's configuration allow
    // it.
    auto file = std::make_unique<FileMedium>(path, writable && !cfg.read_only);
    FileMedium* raw = file.get();
    emu::scsi::Lun& u = add(target, lun, cfg, raw);
    units_[static_cast<size_t>(target) * Target::kLuns + static_cast<size_t>(lun)].owned = std::move(file);
    return u;
}

// The other two forms end here after making their medium. This one takes no ownership, so a medium
// passed in directly must outlive the adapter.
emu::scsi::Lun& TargetAdapter::add(int target, int lun, const LunConfig& cfg_in, emu::scsi::Medium* medium) {
    EXPECT_TRUE(target >= 0 && target < ntargets_ && lun >= 0 && lun < static_cast<int>(Target::kLuns))
        << "no room for target " << target << " lun " << lun;
    // Works on a copy, so that the ATAPI flag can be set to suit the bus without changing the
    // caller's configuration.
    LunConfig cfg = cfg_in;
    if (bus_ == Bus::Atapi) cfg.atapi = true;
    targets_[static_cast<size_t>(target)].attach(static_cast<unsigned>(lun), emu::scsi::make_lun(cfg, medium));
    return *targets_[static_cast<size_t>(target)].lun(static_cast<unsigned>(lun));
}

MemMedium* TargetAdapter::memory(int target, int lun) {
    if (target < 0 || target >= ntargets_ || lun < 0 || lun >= static_cast<int>(Target::kLuns)) return nullptr;
    return units_[static_cast<size_t>(target) * Target::kLuns + static_cast<size_t>(lun)].mem;
}

void TargetAdapter::set_nosettle(bool on) {
    if (on)
        chan_.chan_flags |= CF_NOSETTLE;
    else
        chan_.chan_flags &= ~CF_NOSETTLE;
}

void TargetAdapter::set_own_id(int id) { chan_.chan_id = id; }

// Time advances in whole ticks: at an `hz` of 100 a tick is 10,000,000 ns, so 5 ticks read as 50
// ms. Units see no time pass between two commands within one tick.
uint64_t TargetAdapter::now_ns() const {
    return static_cast<uint64_t>(hardclock_ticks) * (1000000000ull / static_cast<unsigned>(hz));
}

device_t TargetAdapter::attach(bool wait) {
    // The thread has to exist before the bus is attached, because the probe's own commands may
    // already wait for it to complete them.
    if (completion_ == Completion::Thread && thread_ == nullptr) {
        EXPECT_EQ(kthread_create(PRI_NONE, 0, nullptr, intr_thread, this, &thread_, "%s", device_xname(adapter_dev_)),
                  0);
    }
    // The wait is for the count to fall back to this value, not to zero, so configuration work
    // already pending elsewhere does not hold it up.
    const int before = config_pending;
    bus_dev_ = config_found_ia(adapter_dev_, bus_ == Bus::Scsi ? "scsi" : "atapi", &chan_,
                               bus_ == Bus::Scsi ? scsiprint : atapiprint);
    if (wait) {
        wait_until([&] { return config_pending <= before; });
        settle();
    }
    return bus_dev_;
}

int TargetAdapter::detach(int flags) {
    if (bus_dev_ == nullptr) return 0;
    const int error = config_detach(bus_dev_, flags);
    // Forgotten only on success; after a refused detach the bus is still there and the destructor
    // tries again with force.
    if (error == 0) bus_dev_ = nullptr;
    return error;
}

device_t TargetAdapter::find(const char* name) { return device_find_by_xname(name); }

struct scsipi_periph* TargetAdapter::periph(int target, int lun) { return scsipi_lookup_periph(&chan_, target, lun); }

emu::scsi::Lun* TargetAdapter::lun(int target, int lun) {
    if (target < 0 || target >= ntargets_ || lun < 0) return nullptr;
    return targets_[static_cast<size_t>(target)].lun(static_cast<unsigned>(lun));
}

const std::deque<emu::scsi::LogEntry>& TargetAdapter::log(int target, int l) {
    // An empty log to refer to when there is no unit, since the function returns a reference.
    static const std::deque<emu::scsi::LogEntry> none;
    emu::scsi::Lun* u = lun(target, l);
    return u != nullptr ? u->log() : none;
}

void TargetAdapter::fail_next(int target, scsipi_xfer_result_t error, int count, uint8_t status) {
    faults_.push_back({target, error, status, count});
}

void TargetAdapter::release_held() {
    std::vector<struct scsipi_xfer*> now;
    // Emptied before anything runs: completing a transfer can make the midlayer issue another,
    // which may be held in turn. Such a transfer lands in the fresh `held` and waits for the next
    // release. Released transfers run right here, even in thread mode.
    now.swap(held);
    for (struct scsipi_xfer* xs : now) run_xfer(xs);
}

void TargetAdapter::bus_reset() {
    // The units are reset before the midlayer is told, so commands it sends in response meet units
    // already in their reset state.
    for (Target& t : targets_) t.reset(now_ns());
    scsipi_async_event(&chan_, AEV_RESET, nullptr);
}

void TargetAdapter::settle(int ticks) {
    host::run_ready();
    // The first pass needs no sleep: `ticks` of 1 only runs what is ready, and 3 sleeps twice and
    // runs ready threads three times.
    for (int i = 0; i < ticks - 1; i++) {
        (void)kpause("tscsiset", false, 1, nullptr);
        host::run_ready();
    }
}

void TargetAdapter::wait_until(const std::function<bool()>& done, int max_ticks) {
    // The condition is tested before and after the threads run, so no tick passes once it holds.
    // It is evaluated again at the end and must still be true then.
    for (int i = 0; i < max_ticks && !done(); i++) {
        host::run_ready();
        if (done()) break;
        (void)kpause("tscsiwt", false, 1, nullptr);
    }
    EXPECT_TRUE(done()) << "the adapter's wait ran out";
}

// The type of `arg` depends on `req`: a mode record for AREQ_SET_XFER_MODE, a transfer for
// AREQ_RUN_XFER.
void TargetAdapter::request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    TargetAdapter* a = owner_of(chan);
    if (a == nullptr) {
        ADD_FAILURE() << "a request for a channel without an adapter";
        return;
    }
    switch (req) {
    case AREQ_GROW_RESOURCES: return;
    case AREQ_SET_XFER_MODE: {
        auto* xm = static_cast<struct scsipi_xfer_mode*>(arg);
        a->modes.push_back(*xm);
        if (a->report_modes) {
            // Answers with a copy, so the entry in `modes` keeps what was asked for. Period and
            // offset are replaced only when the sync bit is set.
            struct scsipi_xfer_mode back = *xm;
            if (back.xm_mode & PCAP_SYNC) {
                back.xm_period = a->report_period;
                back.xm_offset = a->report_offset;
            }
            scsipi_async_event(chan, AEV_XFER_MODE, &back);
        }
        return;
    }
    case AREQ_RUN_XFER: break;
    }
    auto* xs = static_cast<struct scsipi_xfer*>(arg);
    // Holding comes before the choice of completion, so polled transfers are held as well.
    if (a->hold_ > 0) {
        a->hold_--;
        a->held.push_back(xs);
        return;
    }
    // A polled transfer must be finished when this returns, as its caller does not sleep to let
    // the thread run.
    if (a->completion_ == Completion::Thread && (xs->xs_control & XC_POLL) == 0) {
        a->pending_.push_back(xs);
        wakeup(&a->pending_);
        return;
    }
    a->run_xfer(xs);
}

void TargetAdapter::intr_thread(void* arg) {
    auto* a = static_cast<TargetAdapter*>(arg);
    // Runs at the block-I/O level like a real interrupt handler; `tsleep` gives the level up while
    // asleep. The loop tests the queue again after each wakeup.
    int s = splbio();
    while (!a->stopping_) {
        if (a->pending_.empty()) {
            (void)tsleep(&a->pending_, 0, "tscsiq", 0);
            continue;
        }
        struct scsipi_xfer* xs = a->pending_.front();
        // Taken off before it runs, since its completion may queue further transfers through
        // `request`.
        a->pending_.pop_front();
        a->run_xfer(xs);
    }
    // Cleared before the wakeup because the destructor waits for null. From there on the object
    // may be destroyed, so only locals are used after the wakeup.
    a->thread_ = nullptr;
    wakeup(&a->thread_);
    splx(s);
    kthread_exit(0);
}

// The first match decides the outcome: the test's hook, a planned fault, an absent target, a
// missing buffer, and last the unit itself.
void TargetAdapter::run_xfer(struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    const int t = periph->periph_target, l = periph->periph_lun;
    Request r{t, l, std::vector<uint8_t>(xs->cmd, xs->cmd + xs->cmdlen), xs->xs_control, xs->datalen,
              xs->timeout, xs->xs_retries, xs->xs_tag_type, xs->xs_tag_id, XE_NOERROR, 0, 0};
    // The result is copied and recorded before `scsipi_done`, after which `xs` is no longer ours.
    // It also keeps `requests` in order when completion starts the next command at once.
    auto done = [&] {
        r.error = xs->error;
        r.status = xs->status;
        r.resid = xs->resid;
        requests.push_back(r);
        scsipi_done(xs);
    };
    xs->status = SCSI_OK;
    // Starts as if nothing had moved, so a 512-byte transfer that fails before reaching a unit
    // reports a residual of 512.
    xs->resid = xs->datalen;
    if (intercept && intercept(xs)) {
        r.error = xs->error;
        r.status = xs->status;
        r.resid = xs->resid;
        requests.push_back(r);
        return;
    }
    // Faults for a target are used up in the order they were added: with counts of 2 and 1, two
    // transfers get the first error, the third gets the second, and the fourth goes on to the
    // unit. Spent entries stay with a count of 0.
    for (Fault& f : faults_) {
        if (f.target != t || f.count == 0) continue;
        f.count--;
        xs->error = f.error;
        xs->status = f.status;
        return done();
    }
    if (t < 0 || t >= ntargets_ || l < 0 || t == chan_.chan_id) {
        xs->error = XE_SELTIMEOUT;
        return done();
    }
    Target& target = targets_[static_cast<size_t>(t)];
    bool any = false;
    // A target answers selection if it has a unit at any LUN. A command for an empty LUN beside it
    // therefore reaches `execute` instead of timing out.
    for (unsigned i = 0; i < Target::kLuns; i++) any = any || target.lun(i) != nullptr;
    if (!any) {
        xs->error = XE_SELTIMEOUT;
        return done();
    }
    if (xs->datalen < 0 || (xs->datalen > 0 && xs->data == nullptr)) {
        ADD_FAILURE() << "a transfer of " << xs->datalen << " bytes without a buffer";
        xs->error = XE_DRIVER_FAILURE;
        return done();
    }

    Target::Exchange x;
    x.cdb = xs->cmd;
    x.cdb_len = static_cast<size_t>(xs->cmdlen);
    x.dir = (xs->xs_control & XC_DATA_IN) ? Phase::In : (xs->xs_control & XC_DATA_OUT) ? Phase::Out : Phase::None;
    x.data = xs->data;
    // Without a data direction the unit is offered no bytes, whatever `datalen` says, and the
    // residual below is then 0.
    x.len = x.dir == Phase::None ? 0 : static_cast<size_t>(xs->datalen);
    x.autosense = bus_ == Bus::Scsi;
    x.now_ns = now_ns();
    target.execute(static_cast<unsigned>(l), x);

    xs->status = x.status;
    xs->resid = x.dir == Phase::None ? 0 : static_cast<int>(x.residual);
    switch (x.status) {
    case emu::scsi::kGood: xs->error = XE_NOERROR; break;
    case emu::scsi::kCheckCondition:
        if (x.sense_valid) {
            // Cleared first, so bytes beyond what the unit supplied read as zero and not as sense
            // from an earlier command.
            memset(&xs->sense.scsi_sense, 0, sizeof xs->sense.scsi_sense);
            memcpy(&xs->sense.scsi_sense, x.sense.data(), x.sense.size());
            xs->error = XE_SENSE;
        } else if (bus_ == Bus::Atapi && (periph->periph_quirks & PQ_NOSENSE)) {
            // The drive's error register: the key in bits 4-7 with the
            // length, end-of-medium and abort bits below.
            emu::scsi::Lun* u = target.lun(static_cast<unsigned>(l));
            const emu::scsi::Sense sense = u != nullptr ? u->take_sense() : emu::scsi::make_sense(5, 0x25);
            // Key 3 with end-of-medium set gives 0x30 | 2 = 0x32; key 5 with neither flag gives
            // 0x50.
            xs->sense.atapi_sense =
                static_cast<uint32_t>(sense.key << 4) | (sense.ili ? 1u : 0u) | (sense.eom ? 2u : 0u);
            xs->error = XE_SHORTSENSE;
        } else {
            xs->error = XE_BUSY;  // the midlayer fetches the sense
        }
        break;
    // Both end as XE_BUSY; `xs->status` still tells them apart from each other and from a check
    // condition without sense.
    case emu::scsi::kBusy:
    case emu::scsi::kTaskSetFull: xs->error = XE_BUSY; break;
    default: xs->error = XE_DRIVER_FAILURE; break;
    }
    done();
}

// Called by the ATAPI bus for each target. It returns quietly when there is no unit at LUN 0 or
// the target already has a periph, so probing again does not add a second one.
void TargetAdapter::probe_atapi(void* atapibus_sc, int target) {
    auto* sc = static_cast<struct atapibus_softc*>(atapibus_sc);
    TargetAdapter* a = owner_of(sc->sc_channel);
    if (a == nullptr || target < 0 || target >= a->ntargets_) return;
    if (scsipi_lookup_periph(sc->sc_channel, target, 0) != nullptr) return;
    emu::scsi::Lun* u = a->targets_[static_cast<size_t>(target)].lun(0);
    if (u == nullptr) return;
    const LunConfig& cfg = u->config();

    struct scsipi_periph* periph = scsipi_alloc_periph(PR_NOWAIT);
    if (periph == nullptr) return;
    periph->periph_channel = sc->sc_channel;
    periph->periph_target = target;
    periph->periph_lun = 0;
    periph->periph_switch = &atapi_probe_periphsw;
    periph->periph_quirks = PQ_ONLYBIG;  // as the task-file transport gives its drives
    periph->periph_type = cfg.dtype & 0x1f;
    if (cfg.removable) periph->periph_flags |= PF_REMOVABLE;

    // As IDENTIFY PACKET DEVICE gives them: the model ("vendor product"),
    // the serial number and the firmware revision.
    // (blanks leading the product stay: some models have them inside).
    std::string product_part = cfg.product;
    // For an all-blank product the search yields npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    product_part.erase(product_part.find_last_not_of(' ') + 1);
    // The outer trim drops the joining blank when either part is empty. Vendor "VEND    " and
    // product " X1 " give "VEND  X1".
    const std::string model = trim(trim(cfg.vendor) + " " + product_part);
    // A unit without a serial number gets one from its target, such as "EMU2", so that drives on
    // one channel differ.
    const std::string serial = cfg.serial.empty() ? "EMU" + std::to_string(target) : cfg.serial;
    // Each buffer is one byte longer than the most characters taken from its source (40, 20 and
    // 8), for the terminating null.
    char vendor[41], product[21], revision[9];
    scsipi_strvis(vendor, sizeof vendor, model.c_str(), static_cast<int>(std::min<size_t>(model.size(), 40)));
    scsipi_strvis(product, sizeof product, serial.c_str(), static_cast<int>(std::min<size_t>(serial.size(), 20)));
    scsipi_strvis(revision, sizeof revision, cfg.revision.c_str(),
                  static_cast<int>(std::min<size_t>(cfg.revision.size(), 8)));
    struct scsipibus_attach_args sa = {};
    sa.sa_periph = periph;
    sa.sa_inqbuf.type = periph->periph_type;
    sa.sa_inqbuf.removable = cfg.removable ? 1 : 0;
    // The vendor field carries the whole model string and the product field the serial number. All
    // three point at local arrays, valid only until this function returns.
    sa.sa_inqbuf.vendor = vendor;
    sa.sa_inqbuf.product = product;
    sa.sa_inqbuf.revision = revision;
    (void)atapi_probe_device(sc, target, periph, &sa);
}

bool peer_cdb_decoder_present() { return system("command -v sg_decode_sense >/dev/null 2>&1") == 0; }

// The bytes {0x12, 0x00} become "sg_decode_sense --cdb 12 00 2>&1". As error output is merged in,
// the line returned can also be a message from the shell or the tool.
std::string peer_cdb_name(const std::vector<uint8_t>& cdb) {
    std::string cmd = "sg_decode_sense --cdb";
    // Holds a blank, two hex digits and the terminating null.
    char b[4];
    for (uint8_t v : cdb) {
        snprintf(b, sizeof b, " %02x", v);
        cmd += b;
    }
    cmd += " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return "";
    char line[256] = {};
    // Only the first line is kept, at most 255 characters of it; no output gives an empty string.
    std::string out = fgets(line, sizeof line, f) != nullptr ? line : "";
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace scsi_test
