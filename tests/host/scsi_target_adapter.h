// A host adapter for host-built kernel code, backed by the emulator's SCSI
// target core: its request routine runs each transfer's command block
// through the logical unit at the transfer's target and LUN (data copied to
// and from the transfer's buffer with the residual, status, sense), and
// completes it with scsipi_done, inline or from an "interrupt" thread.
// attach() puts the real bus node (scsibus or atapibus) on it through
// autoconfiguration, so the real probe runs and the real peripheral
// drivers attach by their match routines; a device no driver takes is
// "not configured".
//
// Use inside one test (the host's threads and clock are per test): make
// the adapter, add() units, attach(), drive the drivers, and let the
// destructor detach everything.
//
//   scsi_test::TargetAdapter a(scsi_test::Bus::Scsi);
//   a.add(0, 0, emu::scsi::LunConfig::Type::Disk, {{"blocks", "2048"}}, 2048 * 512);
//   a.attach();
//   device_t sd = a.find("sd0");
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dev/scsi/options.h"
#include "dev/scsi/target.h"
#include "dev/scsipi/scsipiconf.h"
#include "sys/device.h"

namespace scsi_test {

enum class Bus { Scsi, Atapi };

// How transfers end: inside the request routine, or later from the
// adapter's thread (as from an interrupt; polled transfers still end
// inline).
enum class Completion { Inline, Thread };

// A medium in memory (it can grow and shrink, as a tape image does).
class MemMedium : public emu::scsi::Medium {
public:
    explicit MemMedium(size_t bytes = 0) : data(bytes) {}
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override;
    bool write(uint64_t off, const void* buf, size_t n) override;
    bool resize(uint64_t bytes) override {
        data.resize(bytes);
        return true;
    }
    bool writable() const override { return !read_only; }
    std::vector<uint8_t> data;
    bool read_only = false;
};

// A medium on a host file (an ISO image, a disk image, a tape image).
class FileMedium : public emu::scsi::Medium {
public:
    // Fails the test (and holds no file) when the file cannot be opened.
    explicit FileMedium(const std::string& path, bool writable = true);
    ~FileMedium() override;
    uint64_t size() const override;
    bool read(uint64_t off, void* buf, size_t n) override;
    bool write(uint64_t off, const void* buf, size_t n) override;
    bool resize(uint64_t bytes) override;
    bool writable() const override { return writable_; }

private:
    int fd_ = -1;
    bool writable_;
};

// A command as the adapter was handed it.
struct Request {
    int target, lun;
    std::vector<uint8_t> cdb;
    uint32_t control;  // XC_*
    int datalen;
    int timeout;
    int retries;
    uint8_t tag_type, tag_id;
    scsipi_xfer_result_t error;  // how the adapter ended it
    uint8_t status;
    int resid;
};

// Make a unit's configuration from --disk keys (fails the test on a bad key).
emu::scsi::LunConfig lun_config(emu::scsi::LunConfig::Type type, const emu::scsi::LunKeys& keys = {});

class TargetAdapter {
public:
    // An adapter with one channel; `openings` is both the adapter's and the
    // per-periph maximum.  SCSI: the adapter's own ID is ntargets - 1 (no
    // unit can sit there), CHECK CONDITION is answered with autosense.
    // ATAPI: the sense is left for the midlayer's REQUEST SENSE, and a
    // periph with PQ_NOSENSE gets short sense (the key in bits 4-7).
    explicit TargetAdapter(Bus bus, int ntargets = 8, int nluns = 1, int openings = 4);
    ~TargetAdapter();
    TargetAdapter(const TargetAdapter&) = delete;
    TargetAdapter& operator=(const TargetAdapter&) = delete;

    // A unit at target/LUN of the type with --disk keys, on a medium in
    // memory of `bytes` (0: the type's smallest sensible medium), on a
    // host file, or on a medium the caller keeps.
    emu::scsi::Lun& add(int target, int lun, emu::scsi::LunConfig::Type type, const emu::scsi::LunKeys& keys = {},
                        size_t bytes = 0);
    emu::scsi::Lun& add_file(int target, int lun, emu::scsi::LunConfig::Type type, const emu::scsi::LunKeys& keys,
                             const std::string& path, bool writable = true);
    emu::scsi::Lun& add(int target, int lun, const emu::scsi::LunConfig& cfg, emu::scsi::Medium* medium);
    // The in-memory medium of a unit made by add(..., bytes), or null.
    MemMedium* memory(int target, int lun = 0);

    // Before attach(): how transfers end; whether the SCSI bus skips its
    // 2-second settle (CF_NOSETTLE); the channel's own ID (SCSI).
    void set_completion(Completion c) { completion_ = c; }
    void set_nosettle(bool on);
    void set_own_id(int id);

    // Attaches the bus at the adapter and, with `wait`, waits until its
    // probe is over (the pending-configuration count is back).  Returns the
    // bus device, or null when no bus attached.
    device_t attach(bool wait = true);
    // Detaches the bus (and so every driver on it); the destructor does it
    // when the test has not.
    int detach(int flags = 0);

    device_t adapter_device() const { return adapter_dev_; }
    device_t bus_device() const { return bus_dev_; }
    struct scsipi_channel* channel() { return &chan_; }
    struct scsipi_adapter* adapter() { return adapt_; }
    // The device named so ("sd0"), or null.
    static device_t find(const char* name);
    struct scsipi_periph* periph(int target, int lun = 0);
    emu::scsi::Lun* lun(int target, int lun = 0);

    // What the adapter was handed, in order (tests may clear it).
    std::vector<Request> requests;
    // The unit's own log of the commands it ran.
    const std::deque<emu::scsi::LogEntry>& log(int target, int lun = 0);
    // Transfer-mode requests (AREQ_SET_XFER_MODE) as handed to the adapter.
    std::vector<struct scsipi_xfer_mode> modes;
    // Set to report the mode asked for back to the midlayer at once
    // (AEV_XFER_MODE), with this period factor and offset for a sync one.
    bool report_modes = false;
    int report_period = 0x0a, report_offset = 15;

    // Faults of the adapter itself: the next `count` transfers to the
    // target end with `error` (status `status`) without reaching a unit.
    void fail_next(int target, scsipi_xfer_result_t error, int count = 1, uint8_t status = 0);
    // The next `count` transfers are held; release_held() runs them.
    void hold_next(int count = 1) { hold_ += count; }
    std::vector<struct scsipi_xfer*> held;
    void release_held();
    // Resets every unit and reports the bus reset to the midlayer
    // (AEV_RESET).
    void bus_reset();
    // Runs the kernel's threads until nothing is runnable (the caller
    // sleeps a tick at a time while `pending` holds, at most `ticks`).
    void settle(int ticks = 1);
    void wait_until(const std::function<bool()>& done, int max_ticks = 100000);

    // Called for every transfer before the adapter runs it; returning true
    // means the hook ended it (set xs->error etc. and called scsipi_done).
    std::function<bool(struct scsipi_xfer*)> intercept;

    // Virtual time the units see (ns), following the kernel's clock.
    uint64_t now_ns() const;

private:
    static void request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg);
    static void probe_atapi(void* atapibus_sc, int target);
    static void intr_thread(void* arg);
    void run_xfer(struct scsipi_xfer* xs);
    void finish(struct scsipi_xfer* xs);

    struct Unit {
        std::unique_ptr<emu::scsi::Medium> owned;
        MemMedium* mem = nullptr;
    };
    struct Fault {
        int target;
        scsipi_xfer_result_t error;
        uint8_t status;
        int count;
    };

    Bus bus_;
    Completion completion_ = Completion::Inline;
    int ntargets_, nluns_;
    std::vector<emu::scsi::Target> targets_;
    std::vector<Unit> units_;  // ntargets * 8
    std::vector<Fault> faults_;
    int hold_ = 0;
    std::deque<struct scsipi_xfer*> pending_;  // for the thread
    struct lwp* thread_ = nullptr;
    bool stopping_ = false;

    // Adapter record with room for the ATAPI probe hook after it.
    struct AdapterRecord {
        struct scsipi_adapter generic;
        void (*atapi_probe_device)(void* atapibus_sc, int target);
    } adapt_rec_{};
    struct scsipi_adapter* adapt_ = &adapt_rec_.generic;
    struct scsipi_channel chan_{};
    device_t adapter_dev_ = nullptr;
    device_t bus_dev_ = nullptr;
    bool tables_in_ = false;
};

// The peer decoder of command blocks, sg_decode_sense --cdb (sg3-utils):
// the first line it prints for `cdb`, empty when it cannot run.  It knows
// no device type and names every opcode by the disk command set, so only
// opcodes whose meaning is the same for the caller's device are asked.
bool peer_cdb_decoder_present();
std::string peer_cdb_name(const std::vector<uint8_t>& cdb);

}  // namespace scsi_test
