// ASIX AX88172 / AX88178 / AX88772 USB Ethernet: command codes, register
// bits and the chip's framing, shared by the driver and its host tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A command code: bits 0-7 the vendor request, bits 8-11 nonzero for a
// write, bits 12-15 the data length.
#define AXE_CMD_LEN(c) (((c) & 0xF000) >> 12)
#define AXE_CMD_IS_WRITE(c) (((c) & 0x0F00) != 0)
#define AXE_CMD_CMD(c) ((c) & 0x00FF)

#define AXE_CMD_MII_OPMODE_SW 0x0106
#define AXE_CMD_MII_READ_REG 0x2007
#define AXE_CMD_MII_WRITE_REG 0x2108
#define AXE_CMD_MII_OPMODE_HW 0x010A
#define AXE_CMD_SROM_WR_ENABLE 0x010D
#define AXE_CMD_SROM_READ 0x200B
#define AXE_CMD_SROM_WR_DISABLE 0x010E
#define AXE_CMD_RXCTL_READ 0x200F
#define AXE_CMD_RXCTL_WRITE 0x0110
#define AXE_CMD_READ_IPG012 0x3011
#define AXE_CMD_WRITE_IPG0 0x0112
#define AXE_CMD_WRITE_IPG1 0x0113
#define AXE_CMD_WRITE_IPG2 0x0114
#define AXE_178_CMD_READ_NODEID 0x6013
#define AXE_178_CMD_WRITE_NODEID 0x6114
#define AXE_172_CMD_READ_NODEID 0x6017
#define AXE_CMD_WRITE_MCAST 0x8116
#define AXE_CMD_READ_PHYID 0x2019
#define AXE_CMD_WRITE_MEDIA 0x011B
#define AXE_CMD_WRITE_GPIO 0x011F
#define AXE_CMD_SW_RESET_REG 0x0120
#define AXE_CMD_SW_PHY_SELECT 0x0122

// Receive control word.
#define AXE_RXCMD_PROMISC 0x0001
#define AXE_RXCMD_ALLMULTI 0x0002
#define AXE_172_RXCMD_UNICAST 0x0004
#define AXE_RXCMD_BROADCAST 0x0008
#define AXE_RXCMD_MULTICAST 0x0010
#define AXE_RXCMD_ENABLE 0x0080
#define AXE_772B_RXCMD_HDR_TYPE_1 0x0100
#define AXE_178_RXCMD_MFB_16384 0x0300

// Medium word.
#define AXE_178_MEDIA_GMII 0x0001
#define AXE_MEDIA_FULL_DUPLEX 0x0002
#define AXE_178_MEDIA_TX_ABORT_ALLOW 0x0004
#define AXE_178_MEDIA_ENCK 0x0008
#define AXE_178_MEDIA_RXFLOW_CE 0x0100
#define AXE_178_MEDIA_100TX 0x0200

// Device-table flags.
#define AX178 0x0001
#define AX772 0x0002
#define AX772B 0x0004

#define AXE_172_BUFSZ 1536
#define AXE_178_MIN_BUFSZ 2048
#define AXE_178_MAX_BUFSZ 16384

#define AXE_EEPROM_GPIO_WORD 0x17
#define AXE_EMBEDDED_PHY 0x10

// The 4-byte header of a frame on an AX88178/772 bulk pipe.
#define AXE_HDR_LEN 4
#define AXE_HDR_LEN_MASK 0x07FF

// The PHY number from the two PHY address bytes: byte 1 when it is a PHY
// address, else byte 0, else 0.
int axe_phyno(const uint8_t phyaddrs[2]);

// One GPIO write of the AX88178 start-up and the wait after it.
struct axe_gpio_step {
    uint8_t gpio;
    uint16_t delay_ms;
};
#define AXE_GPIO_MAX_STEPS 4

// The AX88178's GPIO writes for EEPROM word 0x17 = `eeprom` at clock
// rate `hz`: their number (into steps[AXE_GPIO_MAX_STEPS]); *phy_mode12
// tells whether the PHY's mode-12 register writes follow.
int axe_ax88178_gpio_plan(uint16_t eeprom, int hz, struct axe_gpio_step* steps, bool* phy_mode12);

// The receive control word init writes, before the promiscuous bit.
uint16_t axe_rxctl_base(int flags, bool high_speed);
// The medium word for an active medium (IFM_ subtype) and duplex.
uint16_t axe_medium_word(int flags, int subtype, bool full_duplex);

// The length a frame takes in the transmit buffer: with its header on
// AX88178/772 (`framed`), and a zero-length header when header and frame
// fill whole packets of `maxpacket` bytes.
size_t axe_tx_length(size_t framelen, bool framed, unsigned maxpacket);
// Writes the header (and the zero-length header after the frame, when
// due) around a frame already copied to buf + AXE_HDR_LEN.
void axe_tx_frame(uint8_t* buf, size_t framelen, unsigned maxpacket);

// What a receive walk found.
struct axe_rx_result {
    unsigned frames;     // handed to the sink
    unsigned ierrors;    // input errors counted
};
// Called for each frame of a transfer; false ends the walk (the frame
// counted as an input error by the caller).
typedef bool (*axe_rx_sink)(void* ctx, const uint8_t* frame, size_t len);
// Walks one receive transfer.  AX88172 (`framed` false): the whole
// transfer is one frame.  Frames longer than `maxframe` (what a cluster
// holds past the alignment) and headers claiming more than the transfer
// holds are input errors.
struct axe_rx_result axe_rx_walk(const uint8_t* buf, size_t len, bool framed, size_t maxframe, axe_rx_sink sink,
                                 void* ctx);

// The multicast filter's bit for an address: (bit & 7) of byte (bit >> 3).
unsigned axe_mchash(const uint8_t addr[6]);
