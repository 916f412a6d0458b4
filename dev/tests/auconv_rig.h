// A filter under test between two rings: the source ring is filled up
// front (its fetcher adds nothing), the destination ring receives.
#pragma once

#include <cstdint>
#include <vector>

#include "dev/auconv.h"
#include "sys/cons.h"
#include "tests/host/host_kernel.h"

namespace auconv_test {

// Kernel messages go to the host console while one of these lives.
struct console_capture {
    struct consdev* saved = cn_tab;
    console_capture() {
        cn_tab = &host::capture_cons;
        (void)host::console_take();
    }
    ~console_capture() { cn_tab = saved; }
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;
};

// A ring over its own storage of `size` usable bytes, starting at `offset`
// so that data can be made to wrap.
struct ring {
    std::vector<uint8_t> mem;
    struct audio_stream s = {};
    explicit ring(int size, const audio_format_params& p = {}, int offset = 0) : mem(size_t(size)) {
        s.start = mem.data();
        s.end = mem.data() + size;
        s.inp = s.outp = s.start + offset;
        s.param = p;
    }
    void put(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) {
            *s.inp = b;
            s.inp = audio_stream_add(&s, s.inp, 1);
            s.used++;
        }
    }
    std::vector<uint8_t> take() {
        std::vector<uint8_t> out;
        while (s.used > 0) {
            out.push_back(*s.outp);
            s.outp = audio_stream_add(&s, s.outp, 1);
            s.used--;
        }
        return out;
    }
};

// The predecessor of the filter: everything is already in the source.
inline int no_fetch(struct audio_softc*, struct stream_fetcher*, struct audio_stream*, int) { return 0; }
inline struct stream_fetcher idle_fetcher = {no_fetch};

// Makes the filter, runs one pull of `max` bytes and destroys it.
inline std::vector<uint8_t> pull(stream_filter_factory_t factory, ring& src, ring& dst, int max) {
    struct stream_filter* f = factory(nullptr, &src.s.param, &dst.s.param);
    if (f == nullptr) return {};
    f->set_fetcher(f, &idle_fetcher);
    f->set_inputbuffer(f, &src.s);
    (void)f->base.fetch_to(nullptr, &f->base, &dst.s, max);
    f->dtor(f);
    return dst.take();
}

inline audio_format_params params(unsigned rate, unsigned enc, unsigned prec, unsigned ch) {
    return {rate, enc, prec, prec, ch};
}

}  // namespace auconv_test
