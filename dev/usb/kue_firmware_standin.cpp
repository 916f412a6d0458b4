// stand-in: the Kawasaki LSI adapters' firmware
// The adapters' firmware is their maker's and is not available here: these
// segments have the sizes the chip takes (code 3838 bytes, fixup 720,
// trigger 8), filled with a fixed pattern.  A real adapter would not run
// them; the emulated one takes any bytes.

#include "dev/usb/if_kue_fw.h"

namespace {

template <size_t N>
struct segment {
    uint8_t b[N];
};

template <size_t N>
constexpr segment<N> make_segment(uint32_t seed) {
    segment<N> s{};
    uint32_t x = seed;
    for (size_t i = 0; i < N; i++) {
        x = x * 1103515245u + 12345u;
        s.b[i] = static_cast<uint8_t>(x >> 16);
    }
    return s;
}

constexpr segment<KUE_CODE_SEG_LEN> code = make_segment<KUE_CODE_SEG_LEN>(0x05e9u);
constexpr segment<KUE_FIX_SEG_LEN> fix = make_segment<KUE_FIX_SEG_LEN>(0x0008u);
constexpr segment<KUE_TRIG_SEG_LEN> trig = make_segment<KUE_TRIG_SEG_LEN>(0x0009u);

}  // namespace

extern const uint8_t* const kue_code_seg __attribute__((weak));
extern const uint8_t* const kue_fix_seg __attribute__((weak));
extern const uint8_t* const kue_trig_seg __attribute__((weak));
const uint8_t* const kue_code_seg = code.b;
const uint8_t* const kue_fix_seg = fix.b;
const uint8_t* const kue_trig_seg = trig.b;
