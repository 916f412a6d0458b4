// The axe driver's calculations that touch no device: PHY choice, the
// AX88178 GPIO sequences, control words, framing and the filter hash.

#include "dev/mii/miivar.h"
#include "dev/usb/if_axereg.h"
#include "net/if_ether.h"

// Works out the values the axe driver sends to the chip and takes received transfers apart,
// without issuing a command itself. The callers supply the buffers, and no state is kept between
// calls. Sending takes two steps with the same maxpacket: axe_tx_length gives the room needed,
// then axe_tx_frame writes headers around the frame already copied in. axe_rx_walk checks the same
// header form and hands each accepted frame to a callback.
int axe_phyno(const uint8_t phyaddrs[2]) {
    if (phyaddrs[1] <= 0x3F) return phyaddrs[1] & 0x1F;
    if (phyaddrs[0] <= 0x3F) return phyaddrs[0] & 0x1F;
    return 0;
}

namespace {

struct gpio_seq {
    uint8_t n;
    struct {
        uint8_t gpio;
        uint8_t wait;  // 0: hz/32, 1: hz/4, 2: hz/3
    } s[AXE_GPIO_MAX_STEPS];
};

constexpr gpio_seq kSeqMode0Gpio0 = {4, {{0x81, 0}, {0x31, 0}, {0x11, 1}, {0x31, 0}}};
constexpr gpio_seq kSeqGpio1Long = {4, {{0x8C, 0}, {0x3C, 0}, {0x1C, 1}, {0x3C, 0}}};
constexpr gpio_seq kSeqMode12Gpio0 = {4, {{0x03, 0}, {0x33, 0}, {0x13, 1}, {0x33, 0}}};
constexpr gpio_seq kSeqMode12Gpio1 = {4, {{0x0C, 0}, {0x3C, 0}, {0x1C, 1}, {0x3C, 0}}};

// Divides into whole ticks first, so the result is rounded down to a tick: at hz 100 the divisors
// 32, 4 and 3 give 30, 250 and 330 ms.
int ticks_ms(int hz, int div) { return hz > 0 ? (hz / div) * 1000 / hz : 0; }

// Appends after the n steps already in out and returns the new count; n + q.n must not exceed
// AXE_GPIO_MAX_STEPS.
int emit(const gpio_seq& q, int hz, struct axe_gpio_step* out, int n) {
    static constexpr int kDiv[] = {32, 4, 3};
    for (int k = 0; k < q.n; ++k)
        out[n++] = {q.s[k].gpio, static_cast<uint16_t>(ticks_ms(hz, kDiv[q.s[k].wait]))};
    return n;
}

}  // namespace

int axe_ax88178_gpio_plan(uint16_t eeprom, int hz, struct axe_gpio_step* steps, bool* phy_mode12) {
    int mode = 0;
    bool gpio0 = true;
    // 0xFFFF keeps the defaults, mode 0 with gpio0 true. Otherwise the low seven bits are the mode
    // and a set bit 7 clears gpio0: 0x018C is mode 12 with gpio0 false.
    if (eeprom != 0xFFFF) {
        mode = eeprom & 0x7F;
        gpio0 = (eeprom & 0x80) == 0;
    }
    *phy_mode12 = mode == 12;
    const int t32 = ticks_ms(hz, 32), t3 = ticks_ms(hz, 3);
    int n = 0;
    switch (mode) {
    case 0:
        if (gpio0) return emit(kSeqMode0Gpio0, hz, steps, 0);
        steps[n++] = {0x8C, static_cast<uint16_t>(t3)};
        // 0x0180 ends here with three steps; 0x0080 goes on to the long form, whose four steps
        // exactly fill the array.
        if ((eeprom >> 8) == 1) {
            steps[n++] = {0x04, static_cast<uint16_t>(t3)};
            steps[n++] = {0x0C, static_cast<uint16_t>(t3)};
            return n;
        }
        // The long form's first write is the 0x8C just made.
        return emit(gpio_seq{3, {{0x3C, 0}, {0x1C, 1}, {0x3C, 0}}}, hz, steps, n);
    case 1:
    case 5:
    case 9:
        steps[n++] = {static_cast<uint8_t>(gpio0 ? 0x83 : 0x8C), static_cast<uint16_t>(t32)};
        return n;
    case 2:
        return emit(kSeqGpio1Long, hz, steps, 0);
    case 12:
    case 13:
    case 14:
        return emit(gpio0 ? kSeqMode12Gpio0 : kSeqMode12Gpio1, hz, steps, 0);
    default:
        // An unlisted mode gives no steps, so the caller writes no GPIO at all.
        return 0;
    }
}

uint16_t axe_rxctl_base(int flags, bool high_speed) {
    const uint16_t common = AXE_RXCMD_MULTICAST | AXE_RXCMD_ENABLE | AXE_RXCMD_BROADCAST;
    // Tested first because AX772B devices carry AX772 too and would otherwise match the next line.
    if (flags & AX772B) return AXE_772B_RXCMD_HDR_TYPE_1 | common;
    if (flags & (AX178 | AX772)) return (high_speed ? AXE_178_RXCMD_MFB_16384 : 0) | common;
    return AXE_172_RXCMD_UNICAST | common;
}

uint16_t axe_medium_word(int flags, int subtype, bool full_duplex) {
    uint16_t val = full_duplex ? AXE_MEDIA_FULL_DUPLEX : 0;
    if (!(flags & (AX178 | AX772))) return val;
    // A gigabit full-duplex AX88178 ends up with 0x010F, a 100 Mbit full-duplex AX88772 with
    // 0x0306.
    val |= AXE_178_MEDIA_TX_ABORT_ALLOW | AXE_178_MEDIA_RXFLOW_CE;
    if (flags & AX178) val |= AXE_178_MEDIA_ENCK;
    if (subtype == IFM_1000_T) val |= AXE_178_MEDIA_GMII | AXE_178_MEDIA_ENCK;
    else if (subtype == IFM_100_TX) val |= AXE_178_MEDIA_100TX;
    return val;
}

size_t axe_tx_length(size_t framelen, bool framed, unsigned maxpacket) {
    if (!framed) return framelen;
    const size_t len = framelen + AXE_HDR_LEN;
    // With 512-byte packets a 508-byte frame fills 512 and grows to 516, while 509 gives 513 and
    // stays. A maxpacket of 0 turns the extra header off.
    return maxpacket && len % maxpacket == 0 ? len + AXE_HDR_LEN : len;
}

void axe_tx_frame(uint8_t* buf, size_t framelen, unsigned maxpacket) {
    // The length is followed by its complement, both low byte first: 60 is sent as 3C 00 C3 FF.
    const uint16_t len = static_cast<uint16_t>(framelen), inv = static_cast<uint16_t>(~len);
    buf[0] = static_cast<uint8_t>(len);
    buf[1] = static_cast<uint8_t>(len >> 8);
    buf[2] = static_cast<uint8_t>(inv);
    buf[3] = static_cast<uint8_t>(inv >> 8);
    // Asks axe_tx_length again so that the bytes written agree with the size the caller reserved.
    if (axe_tx_length(framelen, true, maxpacket) == framelen + AXE_HDR_LEN) return;
    uint8_t* z = buf + AXE_HDR_LEN + framelen;
    z[0] = z[1] = 0x00;
    z[2] = z[3] = 0xFF;
}

struct axe_rx_result axe_rx_walk(const uint8_t* buf, size_t len, bool framed, size_t maxframe, axe_rx_sink sink,
                                 void* ctx) {
    struct axe_rx_result r = {0, 0};
    if (!framed) {
        if (len > maxframe) ++r.ierrors;
        else if (sink(ctx, buf, len)) ++r.frames;
        else ++r.ierrors;
        return r;
    }
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < AXE_HDR_LEN) {
            ++r.ierrors;
            break;
        }
        const uint16_t hlen = static_cast<uint16_t>(buf[pos] | buf[pos + 1] << 8);
        const uint16_t hinv = static_cast<uint16_t>(buf[pos + 2] | buf[pos + 3] << 8);
        // Only the low 11 bits have to be complements. After a mismatch the length cannot be used
        // to find the next header, so the walk ends.
        if (((hlen ^ hinv) & AXE_HDR_LEN_MASK) != AXE_HDR_LEN_MASK) {
            ++r.ierrors;
            break;
        }
        pos += AXE_HDR_LEN;
        const size_t flen = hlen & AXE_HDR_LEN_MASK;
        // A length past the data leaves nothing to trust after it.
        if (flen > len - pos) {
            ++r.ierrors;
            break;
        }
        // An oversized frame is counted and skipped; its length still fits the data, so the walk
        // can go on.
        if (flen > maxframe) ++r.ierrors;
        else if (sink(ctx, buf + pos, flen)) ++r.frames;
        else {
            ++r.ierrors;
            break;
        }
        // Headers start at even offsets: a 61-byte frame at 4 is followed by a header at 66. After
        // an odd last frame pos may pass len by one, which ends the loop.
        pos += flen + (flen & 1);
    }
    return r;
}

// The top six bits of the CRC, 0 to 63; 43 means bit 3 of byte 5.
unsigned axe_mchash(const uint8_t addr[6]) { return ether_crc32_be(addr, ETHER_ADDR_LEN) >> 26; }
