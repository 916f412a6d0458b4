// What the sound card models share: their host ends (playback into WAV
// parts, a new part whenever the played format changes: out=FILE, then
// FILE with ".1" before the extension, and so on; capture from in=FILE's
// sample bytes; a log of mixer writes) and the common pieces of their
// Plug-and-Play resource data and card registration.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dev/audio/wav.h"
#include "dev/context.h"

namespace emu {

class CardHost {
public:
    CardHost() = default;
    ~CardHost();
    CardHost(const CardHost&) = delete;
    CardHost& operator=(const CardHost&) = delete;

    // Opens in= (empty: capture records silence) and the mixer log (empty:
    // none); false with a reason when either cannot be opened.
    bool open(const std::string& in_path, const std::string& mixer_log, std::string& err);
    // Appends `n` bytes, already in the file's byte order, to the part of
    // format `f` under `out_path`.
    void play(const std::string& out_path, const WavFormat& f, const void* buf, size_t n);
    // Fills up to `n` bytes from in=; what is not there stays as it was.
    void capture(void* buf, size_t n) {
        if (in_) in_->read(buf, n);
    }
    FILE* mixer_log() const { return mixer_log_; }
    unsigned parts() const { return part_; }
    void flush() {
        if (out_) out_->flush();
    }

private:
    std::unique_ptr<WavWriter> out_;
    unsigned part_ = 0;
    std::unique_ptr<WavReader> in_;
    FILE* mixer_log_ = nullptr;
};

// Resource data pieces: an ANSI name; logical device `id` (checked by the
// caller) with no flags; the IRQ `irq` (high-true edge) and an 8-bit DMA
// channel of `dma_flags`; the end tag with the sum that makes the data add
// up to zero.
void pnp_ansi(std::vector<uint8_t>& d, const char* s);
void pnp_logical_device(std::vector<uint8_t>& d, const std::string& id);
void pnp_irq(std::vector<uint8_t>& d, unsigned irq);
void pnp_dma(std::vector<uint8_t>& d, unsigned channel, uint8_t flags);
void pnp_end(std::vector<uint8_t>& d);

// Puts the card of logical device `id` with `serial` on the bus.
void add_pnp_card(DeviceContext& ctx, const std::string& id, uint32_t serial, std::vector<uint8_t> resource_data,
                  IsaPnpFunction* function);

// The IRQs a card may offer: 1-15 but the cascade.
inline bool card_irq_ok(unsigned irq) { return irq != 0 && irq != 2 && irq <= 15; }

}  // namespace emu
