/*
 * Wraps an emulated SCSI chip, its bus and its in-memory disks behind plain functions on an opaque
 * handle. Creation builds the bus, then the disks, then the chip; register accesses go straight to
 * the chip, whose own memory accesses come back through the caller's callback. Chip and bus share
 * one virtual clock, which moves here only when the caller runs it forward.
 */
#include "dev/ic/tests/iha_model_bus.h"

#include <cstring>
#include <map>
#include <memory>

#include "dev/scsi/bus.h"
#include "dev/scsi/iha.h"
#include "dev/scsi/options.h"

namespace {

class MemMedium : public emu::scsi::Medium {
public:
    MemMedium() : data(1 << 20) {
        // The i / 512 term tells sectors apart: 512 * 11 is a multiple of 256, so without it each
        // sector would hold the same bytes. Byte 0 is 0 and byte 512 is 1.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 11 + i / 512);
    }
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        if (off + n > data.size()) return false;
        std::memcpy(buf, data.data() + off, n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        if (off + n > data.size()) return false;
        std::memcpy(data.data() + off, buf, n);
        return true;
    }
    std::vector<uint8_t> data;
};

class Port : public emu::DmaPort {
public:
    Port(iha_model_dma fn, void* ctx) : fn_(fn), ctx_(ctx) {}
    bool dma_read(uint32_t a, void* out, size_t n) override { return fn_(ctx_, a, out, n, false); }
    bool dma_write(uint32_t a, const void* in, size_t n) override {
        // The callback has one buffer type for both directions, hence the cast; with the last
        // argument true it must only read the buffer.
        return fn_(ctx_, a, const_cast<void*>(in), n, true);
    }

private:
    iha_model_dma fn_;
    void* ctx_;
};

}  // namespace

struct iha_model {
    emu::Clock clock;
    emu::Clock::Event reset_ev{};
    std::unique_ptr<Port> port;
    std::unique_ptr<emu::scsi::Bus> bus;
    std::map<unsigned, std::unique_ptr<MemMedium>> media;
    // Declared last so that it is destroyed first, while the clock, port and bus it was built on
    // still exist.
    std::unique_ptr<emu::Iha> chip;
};

iha_model* iha_model_create(const std::vector<iha_model_target>& targets, const std::vector<uint16_t>& eeprom,
                            uint64_t reset_at_ms, iha_model_dma dma, void* ctx, std::string& err) {
    auto m = std::make_unique<iha_model>();
    emu::scsi::BusConfig bc;
    if (reset_at_ms) bc.reset_at_ms.push_back(reset_at_ms);
    m->bus = std::make_unique<emu::scsi::Bus>(m->clock, bc);
    m->port = std::make_unique<Port>(dma, ctx);
    for (const iha_model_target& t : targets) {
        emu::scsi::BusTargetConfig cfg;
        emu::scsi::LunKeys lun_keys;
        for (const auto& [k, v] : t.keys) {
            bool known = false;
            // A bus key with a bad value fails the creation; a key the bus parser doesn't know is
            // kept for the unit parser below.
            if (!emu::scsi::parse_bus_target_option(k, v, cfg, known, err) && known) return nullptr;
            if (!known) lun_keys.emplace_back(k, v);
        }
        emu::scsi::LunConfig lc;
        if (!emu::scsi::build_lun_config(emu::scsi::LunConfig::Type::Disk, lun_keys, lc, err)) return nullptr;
        auto& med = m->media[t.id];
        med = std::make_unique<MemMedium>();
        auto tgt = std::make_unique<emu::scsi::Target>();
        tgt->attach(0, emu::scsi::make_lun(lc, med.get()));
        if (!m->bus->attach(t.id, std::move(tgt), cfg, err)) return nullptr;
    }
    emu::Iha::Options o;
    o.eeprom = eeprom;
    m->chip = std::make_unique<emu::Iha>(m->clock, *m->port, *m->bus, std::move(o));
    return m.release();
}

void iha_model_destroy(iha_model* m) {
    // The event lives inside the model, so it is taken off the clock before the memory goes.
    m->clock.cancel(m->reset_ev);
    delete m;
}
uint32_t iha_model_read(iha_model* m, uint32_t off, unsigned size) { return m->chip->bar_read(0, off, size); }
void iha_model_write(iha_model* m, uint32_t off, unsigned size, uint32_t v) { m->chip->bar_write(0, off, size, v); }

void iha_model_run_to_us(iha_model* m, uint64_t us) {
    const uint64_t now = m->clock.now() / emu::Clock::us_to_cycles(1);
    // The target time is absolute: at 300, asking for 500 runs 200. A time already reached does
    // nothing, which also keeps the unsigned subtraction from wrapping.
    if (us > now) m->clock.run_for_us(us - now);
}

bool iha_model_intx(iha_model* m) { return m->chip->intx(); }
std::vector<uint8_t> iha_model_msgout(iha_model* m) { return m->chip->msg_out_bytes(); }
// The reference is into the live disk, so edits show in later reads; an ID without a disk throws
// std::out_of_range.
std::vector<uint8_t>& iha_model_medium(iha_model* m, unsigned target) { return m->media.at(target)->data; }

void iha_model_agreement(iha_model* m, unsigned target, int& period, int& offset, int& width) {
    const auto a = m->bus->agreement(target);
    period = a.period;
    offset = a.offset;
    width = a.width;
}

void iha_model_reset_at_us(iha_model* m, uint64_t us) {
    m->reset_ev.fn = [](void* p) {
        auto* bus = static_cast<emu::scsi::Bus*>(p);
        bus->reset();
    };
    m->reset_ev.ctx = m->bus.get();
    m->clock.schedule(m->reset_ev, m->clock.now() + emu::Clock::us_to_cycles(us));
}

size_t iha_model_tasks(iha_model* m, unsigned target) { return m->bus->tasks(target); }
uint64_t iha_model_resets(iha_model* m) { return m->bus->resets(); }

std::string iha_model_log(iha_model* m) {
    std::string s;
    for (const std::string& l : m->bus->log()) s += l + "\n";
    return s;
}
