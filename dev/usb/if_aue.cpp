// ADMtek AN986/AN8511/ADM8515 USB Ethernet adapters.

#include "dev/usb/if_auereg.h"

#include "net/if_ether.h"

const struct aue_type aue_devs[] = {
    {{0x0506, 0x4601}, AUE_FLAG_PII},  // 3Com HomeConnect 3C460B
    {{0x07B8, 0x110C}, AUE_FLAG_PNA | AUE_FLAG_PII},  // AboCom Systems XX1
    {{0x07B8, 0x200C}, AUE_FLAG_PII},  // AboCom Systems XX2
    {{0x07B8, 0x4002}, AUE_FLAG_LSYS},  // AboCom Systems UFE1000 Fast Ethernet Adapter
    {{0x07B8, 0x4004}, AUE_FLAG_PNA},  // AboCom Systems XX4
    {{0x07B8, 0x4007}, AUE_FLAG_PNA},  // AboCom Systems XX5
    {{0x07B8, 0x400B}, AUE_FLAG_PII},  // AboCom Systems XX6
    {{0x07B8, 0x400C}, AUE_FLAG_PII},  // AboCom Systems XX7
    {{0x07B8, 0x4102}, AUE_FLAG_PII},  // AboCom Systems XX8
    {{0x07B8, 0x4104}, AUE_FLAG_PNA},  // AboCom Systems XX9
    {{0x07B8, 0xABC1}, 0},  // AboCom Systems XX10
    {{0x07B8, 0x4003}, 0},  // AboCom Systems 1/10/100 ethernet adapter
    {{0x083A, 0x1046}, 0},  // Accton Technology USB320-EC Ethernet Adapter
    {{0x083A, 0x5046}, AUE_FLAG_PII},  // Accton Technology SpeedStream Ethernet Adapter
    {{0x07A6, 0x0986}, AUE_FLAG_PNA},  // ADMtek AN986 USB Ethernet
    {{0x07A6, 0x8511}, AUE_FLAG_PII},  // ADMtek AN8511 USB Ethernet
    {{0x07A6, 0x8513}, AUE_FLAG_PII},  // ADMtek AN8513 Ethernet
    {{0x07A6, 0x8515}, AUE_FLAG_PII},  // ADMtek ADM8515 USB 2.0 Ethernet
    {{0x3334, 0x1701}, AUE_FLAG_PII},  // AEI AEI USB to Lan adapter
    {{0x050D, 0x0121}, AUE_FLAG_PII},  // Belkin Components USB to LAN Converter
    {{0x08DD, 0x0986}, 0},  // Billionton Systems USB100N 10/100 FastEthernet Adapter
    {{0x08DD, 0x0987}, AUE_FLAG_PNA},  // Billionton Systems USB100LP
    {{0x08DD, 0x0988}, 0},  // Billionton Systems USB100EL
    {{0x08DD, 0x8511}, AUE_FLAG_PII},  // Billionton Systems USBE100
    {{0x049F, 0x8511}, AUE_FLAG_PII},  // Compaq HNE-200 USB Ethernet adapter
    {{0x07AA, 0x0004}, 0},  // Corega FEther USB-TX
    {{0x07AA, 0x000D}, AUE_FLAG_PII},  // Corega FEther USB-TXS
    {{0x2001, 0x200C}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0x4001}, AUE_FLAG_LSYS},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0x4002}, AUE_FLAG_LSYS},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0x4003}, AUE_FLAG_PNA},  // D-Link 1/10/100 ethernet adapter
    {{0x2001, 0x400B}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0x4102}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // D-Link 10/100 ethernet adapter
    {{0x2001, 0xABC1}, 0},  // D-Link 10/100 ethernet adapter
    {{0x056E, 0x200C}, 0},  // Elecom LD-USB/TX
    {{0x056E, 0x4002}, AUE_FLAG_LSYS},  // Elecom LD-USB/TX
    {{0x056E, 0x400B}, 0},  // Elecom LD-USB/TX
    {{0x056E, 0xABC1}, AUE_FLAG_LSYS},  // Elecom LD-USB/TX
    {{0x056E, 0x4005}, AUE_FLAG_PII},  // Elecom LD-USBL/TX
    {{0x05CC, 0x3000}, 0},  // ELSA Microlink USB2Ethernet
    {{0x0E66, 0x400C}, AUE_FLAG_PII},  // Hawking 10/100 USB Ethernet
    {{0x03F0, 0x811C}, AUE_FLAG_PII},  // Hewlett Packard Ethernet HN210E
    {{0x04BB, 0x0904}, 0},  // I-O Data USB ET/TX
    {{0x04BB, 0x0913}, AUE_FLAG_PII},  // I-O Data USB ET/TX-S
    {{0x04BB, 0x092A}, AUE_FLAG_PII},  // I-O Data ETX-US2
    {{0x0951, 0x000A}, 0},  // Kingston Technology KNU101TX USB Ethernet
    {{0x066B, 0x200C}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // Linksys USB10TX
    {{0x066B, 0x2202}, AUE_FLAG_LSYS},  // Linksys USB10T Ethernet
    {{0x066B, 0x2203}, AUE_FLAG_LSYS},  // Linksys USB100TX Ethernet
    {{0x066B, 0x2204}, AUE_FLAG_LSYS | AUE_FLAG_PNA},  // Linksys USB100H1 Ethernet/HPNA
    {{0x066B, 0x2206}, AUE_FLAG_LSYS},  // Linksys USB10TA Ethernet
    {{0x066B, 0x400B}, AUE_FLAG_LSYS | AUE_FLAG_PII},  // Linksys USB10TX
    {{0x0411, 0x0001}, 0},  // Melco LUA-TX Ethernet
    {{0x0411, 0x0005}, 0},  // Melco LUA-TX Ethernet
    {{0x0411, 0x0009}, AUE_FLAG_PII},  // Melco LUA2-TX Ethernet
    {{0x045E, 0x007A}, AUE_FLAG_PII},  // Microsoft 10/100 USB NIC
    {{0x0846, 0x1020}, AUE_FLAG_PII},  // BayNETGEAR 10/100 Ethernet
    {{0x067C, 0x1001}, AUE_FLAG_PII},  // Siemens SpeedStream USB
    {{0x08D1, 0x0003}, AUE_FLAG_PII},  // SmartBridges smartNIC 2 PnP Adapter
    {{0x0707, 0x0200}, 0},  // Standard Microsystems 10/100 ethernet adapter
    {{0x0707, 0x0201}, AUE_FLAG_PII},  // Standard Microsystems EZ Connect USB Ethernet Adapter
    {{0x15E8, 0x9100}, 0},  // SOHOware 10/100 USB Ethernet
};
const unsigned aue_ndevs = sizeof aue_devs / sizeof aue_devs[0];

bool aue_refused(uint16_t vendor, uint16_t product, uint8_t device_class) {
    return vendor == AUE_BELKIN_VENDOR && product == AUE_BELKIN_PRODUCT && device_class != 0;
}

unsigned aue_mchash(const uint8_t* addr) { return ether_crc32_le(addr, ETHER_ADDR_LEN) & 0x3F; }

// The frame, its CRC, then length (2 bytes), status and a reserved byte.
int aue_rx_frame_len(const uint8_t* buf, uint32_t total) {
    if (total <= 8 || total > AUE_BUFSZ) return -1;
    if (buf[total - 2] & AUE_RXSTAT_ERRORS) return -1;
    return (int)(total - 8);
}

void aue_mcsync_init(struct aue_mcsync* s) {
    mutex_init(&s->lock, MUTEX_DRIVER, SPL_NET);
    cv_init(&s->work, "auemc");
    cv_init(&s->closed, "auemccl");
    mutex_enter(&s->lock);
    s->closing = 0;
    s->pending = 0;
    s->done = 0;
    mutex_exit(&s->lock);
}

void aue_mcsync_destroy(struct aue_mcsync* s) {
    cv_destroy(&s->closed);
    cv_destroy(&s->work);
    mutex_destroy(&s->lock);
}

void aue_mcsync_wake(struct aue_mcsync* s) {
    mutex_enter(&s->lock);
    s->pending = 1;
    cv_signal(&s->work);
    mutex_exit(&s->lock);
}

bool aue_mcsync_next(struct aue_mcsync* s) {
    mutex_enter(&s->lock);
    while (!s->closing && !s->pending) cv_wait(&s->work, &s->lock);
    s->pending = 0;
    const bool go = !s->closing;
    mutex_exit(&s->lock);
    return go;
}

void aue_mcsync_exit(struct aue_mcsync* s) {
    mutex_enter(&s->lock);
    s->done = 1;
    cv_signal(&s->closed);
    mutex_exit(&s->lock);
}

void aue_mcsync_close(struct aue_mcsync* s) {
    mutex_enter(&s->lock);
    s->closing = 1;
    cv_signal(&s->work);
    while (!s->done) cv_wait(&s->closed, &s->lock);
    mutex_exit(&s->lock);
}

