/*
 * Gives the sound card models their playback, capture and mixer log files, and builds the resource
 * bytes they hand to the ISA Plug and Play bus. CardHost::open() sets up capture and the log,
 * while playback files are opened by play() when the first samples arrive. The pnp_ functions
 * append to one shared vector, and pnp_end() has to come last because its checksum covers
 * everything before it.
 */
#include "dev/audio/card_host.h"

#include <cstring>

#include "dev/chipset/isapnp_card.h"

namespace emu {

CardHost::~CardHost() {
    if (mixer_log_) std::fclose(mixer_log_);
}

bool CardHost::open(const std::string& in_path, const std::string& mixer_log, std::string& err) {
    if (!in_path.empty()) {
        in_ = WavReader::open(in_path, err);
        if (!in_) return false;
    }
    if (!mixer_log.empty()) {
        mixer_log_ = std::fopen(mixer_log.c_str(), "w");
        if (!mixer_log_) {
            err = "cannot create " + mixer_log;
            return false;
        }
    }
    return true;
}

void CardHost::play(const std::string& out_path, const WavFormat& f, const void* buf, size_t n) {
    if (!out_ || out_->format() != f) {
        const unsigned part = out_ ? part_ : 0;
        out_.reset();
        std::string err;
        out_ = WavWriter::open(wav_part_path(out_path, part), f, err);
        if (out_) part_ = part + 1;
    }
    if (out_) out_->write(buf, n);
}

void pnp_ansi(std::vector<uint8_t>& d, const char* s) {
    const size_t n = std::strlen(s);
    d.insert(d.end(), {0x82, uint8_t(n), uint8_t(n >> 8)});
    d.insert(d.end(), s, s + n);
}

void pnp_logical_device(std::vector<uint8_t>& d, const std::string& id) {
    uint8_t c[4];
    (void)compress_isapnp_id(id, c);
    d.push_back(0x15);
    d.insert(d.end(), c, c + 4);
    d.push_back(0x00);
}

void pnp_irq(std::vector<uint8_t>& d, unsigned irq) {
    // One bit per IRQ line, stored low byte first: IRQ 10 gives 0x0400, so the bytes are 0x00,
    // 0x04.
    const uint16_t mask = static_cast<uint16_t>(1u << irq);
    d.insert(d.end(), {0x23, uint8_t(mask), uint8_t(mask >> 8), 0x01});
}

void pnp_dma(std::vector<uint8_t>& d, unsigned channel, uint8_t flags) {
    d.insert(d.end(), {0x2a, uint8_t(1u << channel), flags});
}

void pnp_end(std::vector<uint8_t>& d) {
    // The sum starts at the tag's own value because the tag counts too. If the earlier bytes add
    // up to 0x10, sum becomes 0x89 and the last byte 0x77, which totals 0x100.
    uint8_t sum = 0x79;
    for (uint8_t b : d) sum = static_cast<uint8_t>(sum + b);
    d.push_back(0x79);
    d.push_back(static_cast<uint8_t>(-sum));
}

void add_pnp_card(DeviceContext& ctx, const std::string& id, uint32_t serial, std::vector<uint8_t> resource_data,
                  IsaPnpFunction* function) {
    IsaPnp::CardInfo info;
    (void)compress_isapnp_id(id, info.vendor_id);
    info.serial = serial;
    info.resource_data = std::move(resource_data);
    info.function = function;
    ctx.isapnp.add_card(info);
}

}  // namespace emu
