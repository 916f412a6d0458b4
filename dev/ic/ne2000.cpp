// NE1000/NE2000 board layer: detection of the board kind, the address
// PROM, and the DP8390 core's memory hooks done with remote DMA through the
// board's data port.
#include "dev/ic/ne2000var.h"

#include <machine/cpu.h>  // delay

#include "dev/ic/rtl80x9var.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "sys/mbuf.h"
#include "sys/spl.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"

namespace {

constexpr int kMinTxLen = ETHER_MIN_LEN - ETHER_CRC_LEN;
constexpr uint8_t kTestPattern[32] = "THIS is A memory TEST pattern\0\0";
constexpr int kProbeRdcPolls = 100;

inline struct ne2000_board_state* nsc_of(struct dp8390_core_state* sc) {
    return reinterpret_cast<struct ne2000_board_state*>(sc);
}

inline void nic_barrier(bus_space_tag_t t, bus_space_handle_t h) {
    bus_space_barrier(t, h, 0, NE2000_ASIC_OFFSET, BUS_SPACE_BARRIER_READ | BUS_SPACE_BARRIER_WRITE);
}
inline void nic_cmd(bus_space_tag_t t, bus_space_handle_t h, uint8_t v) {
    nic_barrier(t, h);
    bus_space_write_1(t, h, ED_P0_CR, v);
    nic_barrier(t, h);
}
inline void nic_w(bus_space_tag_t t, bus_space_handle_t h, int r, uint8_t v) {
    bus_space_write_1(t, h, static_cast<bus_size_t>(r), v);
}
inline uint8_t nic_r(bus_space_tag_t t, bus_space_handle_t h, int r) {
    return bus_space_read_1(t, h, static_cast<bus_size_t>(r));
}

// Remote DMA of `count` bytes at chip address `at`, in the direction the
// command selects.
void rdma_setup(bus_space_tag_t t, bus_space_handle_t h, int at, size_t count, uint8_t command) {
    nic_w(t, h, ED_P0_RBCR0, static_cast<uint8_t>(count));
    nic_w(t, h, ED_P0_RBCR1, static_cast<uint8_t>(count >> 8));
    nic_w(t, h, ED_P0_RSAR0, static_cast<uint8_t>(at));
    nic_w(t, h, ED_P0_RSAR1, static_cast<uint8_t>(at >> 8));
    nic_cmd(t, h, command);
}

constexpr uint8_t kCrAbort = ED_CR_RD2 | ED_CR_STA;              // 0x22
constexpr uint8_t kCrRemoteRead = ED_CR_RD0 | ED_CR_STA;         // 0x0a
constexpr uint8_t kCrRemoteWrite = ED_CR_RD1 | ED_CR_STA;        // 0x12

// Copies part of the ring into `dst`.  The remote read moves an even
// count, so an odd part's last byte comes through a scratch word, and a
// destination at an odd address through a bounce buffer: neither may write
// past the part nor store words unaligned.
void ring_part(struct ne2000_board_state* nsc, int src, uint8_t* dst, size_t n) {
    struct dp8390_core_state* sc = &nsc->sc_dp8390;
    if (n == 0) return;
    const bool odd_dst = (reinterpret_cast<uintptr_t>(dst) & 1) != 0;
    if (!odd_dst || !nsc->word_mode) {
        const size_t even = n & ~size_t{1};
        if (even != 0)
            ne2000_readmem(sc->reg_tag, sc->reg_handle, nsc->asic_tag, nsc->asic_handle, src, dst, even,
                           nsc->word_mode);
        if (n & 1) {
            uint8_t last[2];
            ne2000_readmem(sc->reg_tag, sc->reg_handle, nsc->asic_tag, nsc->asic_handle,
                           src + static_cast<int>(even), last, 1, nsc->word_mode);
            dst[even] = last[0];
        }
        return;
    }
    alignas(2) uint8_t bounce[64];
    while (n > 0) {
        const size_t k = n < sizeof bounce ? n : sizeof bounce;
        ne2000_readmem(sc->reg_tag, sc->reg_handle, nsc->asic_tag, nsc->asic_handle, src, bounce, k,
                       nsc->word_mode);
        memcpy(dst, bounce, k);
        dst += k;
        src += static_cast<int>(k);
        n -= k;
    }
}

}  // namespace

void ne2000_readmem(bus_space_tag_t nict, bus_space_handle_t nich, bus_space_tag_t asict, bus_space_handle_t asich,
                    int src, uint8_t* dst, size_t amount, int useword) {
    nic_cmd(nict, nich, kCrAbort);
    if (amount & 1) ++amount;
    rdma_setup(nict, nich, src, amount, kCrRemoteRead);
    if (useword)
        bus_space_read_multi_2(asict, asich, NE2000_ASIC_DATA, reinterpret_cast<uint16_t*>(dst), amount / 2);
    else
        bus_space_read_multi_1(asict, asich, NE2000_ASIC_DATA, dst, amount);
}

void ne2000_writemem(bus_space_tag_t nict, bus_space_handle_t nich, bus_space_tag_t asict,
                     bus_space_handle_t asich, const uint8_t* src, int dst, int useword) {
    nic_cmd(nict, nich, kCrAbort);
    nic_w(nict, nich, ED_P0_ISR, ED_ISR_RDC);
    rdma_setup(nict, nich, dst, sizeof kTestPattern, kCrRemoteWrite);
    if (useword)
        bus_space_write_multi_2(asict, asich, NE2000_ASIC_DATA, reinterpret_cast<const uint16_t*>(src),
                                sizeof kTestPattern / 2);
    else
        bus_space_write_multi_1(asict, asich, NE2000_ASIC_DATA, src, sizeof kTestPattern);
    for (int n = kProbeRdcPolls; n > 0 && (nic_r(nict, nich, ED_P0_ISR) & ED_ISR_RDC) == 0; --n) delay(1);
}

void ne2000_read_hdr(struct dp8390_core_state* sc, int buf, struct dp8390_rx_header* hdr) {
    struct ne2000_board_state* nsc = nsc_of(sc);
    alignas(2) uint8_t b[4];
    ne2000_readmem(sc->reg_tag, sc->reg_handle, nsc->asic_tag, nsc->asic_handle, buf, b, sizeof b, nsc->word_mode);
    hdr->rsr = b[0];
    hdr->next_packet = b[1];
    hdr->count = static_cast<uint16_t>(b[2] | b[3] << 8);
}

int ne2000_ring_copy(struct dp8390_core_state* sc, int src, void* dst, uint16_t amount) {
    struct ne2000_board_state* nsc = nsc_of(sc);
    auto* d = static_cast<uint8_t*>(dst);
    if (src + amount > sc->pkt_mem_end) {
        const uint16_t first = static_cast<uint16_t>(sc->pkt_mem_end - src);
        ring_part(nsc, src, d, first);
        amount = static_cast<uint16_t>(amount - first);
        d += first;
        src = sc->rx_ring_base;
    }
    ring_part(nsc, src, d, amount);
    return src + amount;
}

int ne2000_write_mbuf(struct dp8390_core_state* sc, struct mbuf* m, int buf) {
    struct ne2000_board_state* nsc = nsc_of(sc);
    const bus_space_tag_t nict = sc->reg_tag, asict = nsc->asic_tag;
    const bus_space_handle_t nich = sc->reg_handle, asich = nsc->asic_handle;
    int total = m->m_pkthdr.pktlen;
    int pad = 0;
    if (total < kMinTxLen) {
        pad = kMinTxLen - total;
        total = kMinTxLen;
    }

    nic_cmd(nict, nich, kCrAbort);
    nic_w(nict, nich, ED_P0_ISR, ED_ISR_RDC);
    rdma_setup(nict, nich, buf, static_cast<size_t>(total), kCrRemoteWrite);

    if (!nsc->word_mode) {
        for (; m != nullptr; m = m->m_next) {
            if (m->m_len <= 0) continue;
            bus_space_write_multi_1(asict, asich, NE2000_ASIC_DATA, reinterpret_cast<const uint8_t*>(m->m_data),
                                    static_cast<bus_size_t>(m->m_len));
        }
        for (; pad > 0; --pad) bus_space_write_1(asict, asich, NE2000_ASIC_DATA, 0);
    } else {
        // One byte may be carried from an mbuf into the next, so that the
        // data port only ever sees whole words in frame order; words are
        // only ever loaded from even addresses.
        alignas(2) uint8_t carry[2];
        bool carrying = false;
        for (; m != nullptr; m = m->m_next) {
            int len = m->m_len;
            if (len < 0) panic("ne2000_write_mbuf: negative len");
            if (len == 0) continue;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(m->m_data);
            if (carrying) {
                carry[1] = *p++;
                --len;
                bus_space_write_multi_2(asict, asich, NE2000_ASIC_DATA, reinterpret_cast<const uint16_t*>(carry), 1);
                carrying = false;
            }
            if ((reinterpret_cast<uintptr_t>(p) & 1) != 0 && len > 1) {
                alignas(2) uint8_t bounce[64];
                while (len > 1) {
                    const int k = (len < static_cast<int>(sizeof bounce) ? len : static_cast<int>(sizeof bounce)) & ~1;
                    memcpy(bounce, p, static_cast<size_t>(k));
                    bus_space_write_multi_2(asict, asich, NE2000_ASIC_DATA, reinterpret_cast<const uint16_t*>(bounce),
                                            static_cast<bus_size_t>(k / 2));
                    p += k;
                    len -= k;
                }
            } else if (len > 1) {
                bus_space_write_multi_2(asict, asich, NE2000_ASIC_DATA, reinterpret_cast<const uint16_t*>(p),
                                        static_cast<bus_size_t>(len / 2));
                p += len & ~1;
                len &= 1;
            }
            if (len == 1) {
                carry[0] = *p;
                carrying = true;
            }
        }
        if (carrying) {
            carry[1] = 0;
            bus_space_write_multi_2(asict, asich, NE2000_ASIC_DATA, reinterpret_cast<const uint16_t*>(carry), 1);
            --pad;
        }
        const uint16_t zero = 0;
        for (; pad > 1; pad -= 2) bus_space_write_multi_2(asict, asich, NE2000_ASIC_DATA, &zero, 1);
    }

    if (!(sc->options & DP8390_NO_REMOTE_DMA_COMPLETE)) {
        int n = kProbeRdcPolls;
        for (; n > 0 && (nic_r(nict, nich, ED_P0_ISR) & ED_ISR_RDC) == 0; --n) {
            // Reading the current address lets the engine finish on boards
            // that stall until it is looked at.
            (void)nic_r(nict, nich, ED_P0_CRDA1);
            (void)nic_r(nict, nich, ED_P0_CRDA0);
            nic_barrier(nict, nich);
            delay(1);
        }
        if (n == 0) {
            log(LOG_WARNING, "%s: remote transmit DMA failed to complete\n", device_xname(sc->dev));
            dp8390_reset(sc);
        }
    }
    return total;
}

int ne2000_test_mem(struct dp8390_core_state*) { return 0; }

int ne2000_detect(bus_space_tag_t nict, bus_space_handle_t nich, bus_space_tag_t asict, bus_space_handle_t asich) {
    int type = NE2000_TYPE_UNKNOWN;
    alignas(2) uint8_t test[sizeof kTestPattern];

    const uint8_t r = bus_space_read_1(asict, asich, NE2000_ASIC_RESET);
    bus_space_barrier(asict, asich, 0, NE2000_ASIC_NPORTS, BUS_SPACE_BARRIER_READ | BUS_SPACE_BARRIER_WRITE);
    delay(10000);
    bus_space_write_1(asict, asich, NE2000_ASIC_RESET, r);
    bus_space_barrier(asict, asich, 0, NE2000_ASIC_NPORTS, BUS_SPACE_BARRIER_READ | BUS_SPACE_BARRIER_WRITE);
    delay(5000);

    nic_cmd(nict, nich, ED_CR_RD2 | ED_CR_STP);
    delay(5000);
    if ((nic_r(nict, nich, ED_P0_CR) & (ED_CR_RD2 | ED_CR_TXP | ED_CR_STA | ED_CR_STP)) != (ED_CR_RD2 | ED_CR_STP) ||
        (nic_r(nict, nich, ED_P0_ISR) & ED_ISR_RST) != ED_ISR_RST)
        goto out;

    nic_cmd(nict, nich, kCrAbort);
    for (int n = 0; n < 100; ++n) {
        if (nic_r(nict, nich, ED_P0_ISR) & ED_ISR_RST) {
            nic_w(nict, nich, ED_P0_ISR, ED_ISR_RST);
            break;
        }
        delay(100);
    }

    // Monitor mode: no received frame lands in the memory under test.
    nic_w(nict, nich, ED_P0_RCR, ED_RCR_MON);
    nic_w(nict, nich, ED_P0_DCR, ED_DCR_DEFAULT);
    nic_w(nict, nich, ED_P0_PSTART, 8192 >> ED_PAGE_SHIFT);
    nic_w(nict, nich, ED_P0_PSTOP, 16384 >> ED_PAGE_SHIFT);
    ne2000_writemem(nict, nich, asict, asich, kTestPattern, 8192, 0);
    ne2000_readmem(nict, nich, asict, asich, 8192, test, sizeof test, 0);
    if (memcmp(kTestPattern, test, sizeof test) == 0) {
        type = NE2000_TYPE_NE1000;
    } else {
        nic_w(nict, nich, ED_P0_DCR, ED_DCR_DEFAULT | ED_DCR_WTS);
        nic_w(nict, nich, ED_P0_PSTART, 16384 >> ED_PAGE_SHIFT);
        nic_w(nict, nich, ED_P0_PSTOP, 32768 >> ED_PAGE_SHIFT);
        ne2000_writemem(nict, nich, asict, asich, kTestPattern, 16384, 1);
        ne2000_readmem(nict, nich, asict, asich, 16384, test, sizeof test, 1);
        bool found = memcmp(kTestPattern, test, sizeof test) == 0;
        if (!found) {
            nic_w(nict, nich, ED_P0_DCR, ED_DCR_DEFAULT);
            nic_w(nict, nich, ED_P0_PSTART, 16384 >> ED_PAGE_SHIFT);
            nic_w(nict, nich, ED_P0_PSTOP, 24576 >> ED_PAGE_SHIFT);
            ne2000_writemem(nict, nich, asict, asich, kTestPattern, 16384, 0);
            ne2000_readmem(nict, nich, asict, asich, 16384, test, sizeof test, 0);
            found = memcmp(kTestPattern, test, sizeof test) == 0;
        }
        if (found) {
            // The Realtek parts' identification on page 0.
            type = nic_r(nict, nich, ED_P0_RBCR0) == 0x50 && nic_r(nict, nich, ED_P0_RBCR1) == 0x70
                       ? NE2000_TYPE_RTL8019
                       : NE2000_TYPE_NE2000;
        }
    }
out:
    nic_barrier(nict, nich);
    nic_w(nict, nich, ED_P0_ISR, 0xff);
    return type;
}

int ne2000_attach(struct ne2000_board_state* nsc, const uint8_t* myea) {
    struct dp8390_core_state* sc = &nsc->sc_dp8390;
    const bus_space_tag_t nict = sc->reg_tag, asict = nsc->asic_tag;
    const bus_space_handle_t nich = sc->reg_handle, asich = nsc->asic_handle;

    if (nsc->board_type == NE2000_TYPE_UNKNOWN) nsc->board_type = ne2000_detect(nict, nich, asict, asich);
    if (nsc->board_type == NE2000_TYPE_UNKNOWN) {
        aprint_error_dev(sc->dev, "where did the card go?\n");
        return 1;
    }

    if (nsc->board_type == NE2000_TYPE_NE1000) {
        sc->pkt_mem_base = 8192;
        sc->pkt_mem_size = 8192;
        nsc->word_mode = 0;
    } else {
        sc->pkt_mem_base = 16384;
        const bool narrow = (nsc->board_quirks & NE2000_QUIRK_8BIT) != 0;
        sc->pkt_mem_size = narrow ? 8192 : 16384;
        nsc->word_mode = narrow ? 0 : 1;
    }
    if (nsc->board_type == NE2000_TYPE_RTL8019) {
        sc->init_card = rtl80x9_init_card;
        sc->media_init = rtl80x9_media_init;
        sc->mediachange = rtl80x9_mediachange;
        sc->mediastatus = rtl80x9_mediastatus;
    }
    sc->cr_bits = ED_CR_RD2;
    sc->rcr_bits = 0;
    sc->dcr_value = nsc->word_mode ? ED_DCR_DEFAULT | ED_DCR_WTS : ED_DCR_DEFAULT;
    for (int i = 0; i < 16; ++i) sc->reg_offset[i] = static_cast<bus_size_t>(i);
    sc->test_mem = ne2000_test_mem;
    sc->read_hdr = ne2000_read_hdr;
    sc->ring_copy = ne2000_ring_copy;
    sc->write_mbuf = ne2000_write_mbuf;
    if (sc->media_init == nullptr) sc->media_init = dp8390_media_init;

    if (myea != nullptr) {
        memcpy(sc->station_addr, myea, ETHER_ADDR_LEN);
    } else {
        alignas(2) uint8_t prom[16];
        ne2000_readmem(nict, nich, asict, asich, 0, prom, sizeof prom, nsc->word_mode);
        // Word boards hold each PROM byte twice.
        const int step = nsc->board_type == NE2000_TYPE_NE1000 ? 1 : 2;
        for (int i = 0; i < ETHER_ADDR_LEN; ++i) sc->station_addr[i] = prom[i * step];
    }

    nic_barrier(nict, nich);
    nic_w(nict, nich, ED_P0_ISR, 0xff);
    nic_barrier(nict, nich);

    if (dp8390_config(sc) != 0) {
        aprint_error_dev(sc->dev, "setup failed\n");
        return 1;
    }
    return 0;
}

void ne2000_abandon(struct ne2000_board_state* nsc) {
    struct dp8390_core_state* sc = &nsc->sc_dp8390;
    splnet_scope g;
    dp8390_stop(sc);
    (void)dp8390_detach(sc, 0);
    sc->options &= ~DP8390_ATTACHED;
    sc->powered = 0;
}

int ne2000_detach(struct ne2000_board_state* nsc, int flags) { return dp8390_detach(&nsc->sc_dp8390, flags); }

bool ne2000_suspend(device_t self, int) {
    auto* sc = static_cast<struct dp8390_core_state*>(device_private(self));
    splnet_scope g;
    dp8390_stop(sc);
    dp8390_disable(sc);
    return true;
}

bool ne2000_resume(device_t self, int) {
    auto* sc = static_cast<struct dp8390_core_state*>(device_private(self));
    splnet_scope g;
    if ((sc->ec.ec_if.if_flags & IFF_UP) && dp8390_enable(sc) == 0) dp8390_init(sc);
    return true;
}
