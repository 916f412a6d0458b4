// The Initio INIC-940/950 PCI SCSI host adapter (vendor 0x1101, devices
// 0x9400 and 0x9500) on the SCSI bus's signal side: the chip runs no
// protocol of its own, so each SCSI command the host writes is carried out
// byte by byte on the REQ/ACK lines and ends in an interrupt cause.
//
// I/O BAR 0x10, 256 bytes:
//   0x54 EEPROM enable: 0x04 connects the EEPROM port to the 93C46
//   0x55 option register (kept)
//   0x5d EEPROM port: 0x08 CS, 0x04 SK, 0x02 DI (written), 0x01 DO (read)
//   0x80 SCSI transfer count (32 bits; bytes the next command moves, the
//        bytes not moved after it); a read of byte 0x83 gives the FIFO count
//   0x84 interrupt status, cleared by reading (and by writing ones):
//        0x01 service request (a command ended with the target asking for
//        a phase), 0x08 disconnected (bus free after a message accept),
//        0x10 SCSI bus reset, 0x40 bus free (selection time-out, or the
//        target let go elsewhere), 0x80 reselected
//   0x85 read status 0: 0x80 interrupt pending, 0x08 parity error on the
//        last byte taken (any byte of the last DMA transfer), bits 0-2 the
//        bus phase; write control 0: 0x01
//        reset the SCSI bus, 0x10 clear the FIFO (0x02 taken, no effect)
//   0x86 read status 1: 0x04 an outbound transfer ended with the FIFO
//        empty, 0x20 the selection sent the whole command; write control 1
//   0x87 configuration 1, 0x88 synchronous control (bit 7 wide), kept
//   0x89 SCSI ID: written (own << 4) | target before a selection; after a
//        reselection reads the reselecting target
//   0x8a LUN: after a reselection the IDENTIFY's LUN (low 3 bits)
//   0x8c FIFO (32 bytes; a write to a full FIFO is lost)
//   0x90 SCSI control: 0x08 drives ATN
//   0x91 SCSI command:
//        0x1e select with ATN and stop in message out
//        0x11 select with ATN, send IDENTIFY then the command block from
//             the FIFO; 0x31 the same with IDENTIFY, tag message, tag id
//        0x03 send the FIFO in the current phase (message out: ATN drops
//             before the last byte)
//        0x83 receive transfer-count bytes into the FIFO; in message in
//             the last byte is read but not acknowledged
//        0x84 receive the status byte and, when message in follows, the
//             message byte (not acknowledged)
//        0x0f message accept: acknowledges the held message byte (with
//             ATN as it stands then)
//        0x43 / 0xc3 DMA out / in of transfer-count bytes from the DMA
//             engine as it was set
//   0xc0 DMA address, 0xd0 DMA count (32 bits each)
//   0xd8 DMA command: 0x01 to the device, 0x21 to memory, | 0x80 the
//        address is a list of {address, length} pairs (little-endian),
//        count its length in bytes; 0x04 abort.  Reads 0x20 after an
//        inbound transfer
//   0xdc DMA status: 0x04 abort done; 0xdd DMA status 2: 0x01 active
//        (never: a transfer is done when its command ends)
//   0xe0 interrupt mask: bit 0x10 holds INTA low (status 0 still shows
//        the cause)
//   0xe4 DMA configuration (kept; 0x80 flushes, self-clearing)
// Commands complete at once in virtual time; a selection of an absent ID
// ends after the bus's 250 ms.  DMA goes through the board's DMA port.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/device.h"
#include "dev/eeprom93cx6.h"
#include "dev/net/vcd_writer.h"
#include "dev/pci.h"
#include "dev/scsi/bus.h"

namespace emu {

class Iha : public PciFunction, public Device {
public:
    static constexpr uint16_t kVendor = 0x1101;
    static constexpr unsigned kFifoSize = 32;

    struct Options {
        uint16_t product = 0x9500;
        // The 93C46's 64 words (the part's size; the adapter uses 0-31).
        std::vector<uint16_t> eeprom;
        std::unique_ptr<VcdWriter> vcd;
    };

    Iha(Clock& clock, DmaPort& dma, scsi::Bus& bus, Options o);
    ~Iha() override;

    // Keeps the bus and its media for the adapter's lifetime (the bus the
    // constructor took must be this one).
    void own(std::unique_ptr<scsi::Bus> bus, std::vector<std::unique_ptr<scsi::Medium>> media);

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    uint8_t read8(uint32_t off);
    void write8(uint32_t off, uint8_t v);

    scsi::Bus& bus() { return bus_; }
    const std::vector<uint16_t>& eeprom_words() const { return ee_words_; }
    // The SCSI commands taken, in order (for tests).
    const std::vector<uint8_t>& commands() const { return cmd_log_; }
    // Every byte the chip sent in message out, in order.
    const std::vector<uint8_t>& msg_out_bytes() const { return msgout_log_; }
    uint64_t dma_bytes() const { return dma_bytes_; }
    bool interrupt_pending() const { return istat_ != 0; }

    // The default EEPROM: signature, ID 7, 16 targets, every target offered
    // rate 0 with wide and synchronous allowed, the sum in word 31.
    static std::vector<uint16_t> default_eeprom();

private:
    enum class Sel : uint8_t { None, Stop, Cmd, Tagged };

    void reset_chip();
    uint16_t lines() const;
    void drive();
    bool req() const { return (bus_.signals() & scsi::Bus::kReq) != 0; }
    bool bsy() const { return (bus_.signals() & scsi::Bus::kBsy) != 0; }
    unsigned phase_now() const;
    // One REQ/ACK handshake: the target's value in, ours out.
    uint16_t handshake(uint16_t out);
    void raise(uint8_t cause);
    void update_irq();
    // After a command: a service request at the target's next REQ, a
    // disconnect or bus free, or nothing while the target works.
    void settle(bool after_accept);
    void bus_changed();
    static void on_event(void* p);
    void command(uint8_t c);
    void select(uint8_t c);
    void finish_selection();
    void send_fifo(scsi::BusPhase p);
    void recv(uint32_t count);
    void status_msg();
    void accept_held();
    bool wide_now() const;
    void dma(bool in);
    bool dma_segment(uint32_t& addr, uint32_t& len, uint32_t& list, uint32_t& list_left);
    void answer_reselection();
    void ee_write(uint8_t v);
    void bus_reset_seen();

    Clock& clock_;
    DmaPort& dma_;
    scsi::Bus& bus_;
    uint16_t product_;
    std::vector<uint16_t> ee_words_;
    Eeprom93cx6 eeprom_;
    std::unique_ptr<VcdWriter> vcd_;
    Clock::Event ev_{};

    // Registers.
    uint8_t ee_enable_ = 0, option_ = 0, ee_port_ = 0;
    uint32_t xfer_count_ = 0;
    uint8_t istat_ = 0, status1_ = 0, ctrl1_ = 0, config1_ = 0, sync_ = 0, scsi_id_ = 0, lun_ = 0;
    uint8_t scsi_ctrl_ = 0;
    uint32_t dma_addr_ = 0, dma_count_ = 0;
    uint8_t dma_cmd_ = 0, dma_stat_ = 0, imask_ = 0x1f, dma_config_ = 0;
    bool parity_ = false;
    std::deque<uint8_t> fifo_;

    // Bus side.
    bool connected_ = false;   // we hold a connection (BSY is the target's)
    bool held_ = false;        // a message byte read and not yet acknowledged
    Sel selecting_ = Sel::None;
    unsigned sel_target_ = 0;
    bool ack_ = false, sel_line_ = false, bsy_line_ = false;
    bool waiting_ = false;     // a command ended with the target at work
    unsigned target_ = 0;      // the connected (or selected) target
    uint8_t resel_id_ = 0xff;  // what 0x89 reads after a reselection
    uint16_t data_out_ = 0;
    bool in_command_ = false;
    std::unique_ptr<scsi::Bus> owned_bus_;
    std::vector<std::unique_ptr<scsi::Medium>> owned_media_;

    std::vector<uint8_t> cmd_log_, msgout_log_;
    uint64_t dma_bytes_ = 0;
};

}  // namespace emu
