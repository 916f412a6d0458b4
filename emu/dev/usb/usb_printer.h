// A USB printer (printer class 1.1): interface 0 of class 7/1 with a
// unidirectional setting (protocol 1: bulk OUT 0x01) and, unless told
// otherwise, a bidirectional alternate (protocol 2: bulk OUT 0x01 and
// bulk IN 0x82, the back channel).  Class requests: GET_DEVICE_ID (0),
// GET_PORT_STATUS (1: 0x08 no error, 0x10 selected, 0x20 paper empty)
// and SOFT_RESET (2), taken with the interface as recipient (0x21) and,
// as printers of the class's first revision did, with "other" (0x23).
//
// What the printer is given on 0x01 goes to a file; the back channel
// sends a file's bytes once.  Faults: a busy time after every packet,
// paper running out at chosen byte counts (for the next 16 KiB, the
// time it takes to reload), a printer that is never selected.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dev/usb/usb_device.h"

namespace emu::usb {

struct PrinterOptions {
    uint16_t vid = 0x1209, pid = 0x0007;
    bool bidi = true;
    std::string file;                 // received bytes (empty: dropped)
    std::vector<uint8_t> back;        // the back channel's bytes
    uint64_t busy_us = 0;             // OUT NAKs this long after each packet
    std::vector<uint64_t> paperout;   // byte counts at which the paper runs out
    bool never_select = false;
    bool reset_21_only = false;       // SOFT_RESET with recipient "other" is stalled
    std::string device_id = "MFG:Sorvik;MDL:Emulated Printer;CMD:PCL,PS;CLS:PRINTER;";
};

class Printer : public Device {
public:
    static constexpr uint64_t kReloadBytes = 16384;
    static constexpr uint8_t kNoError = 0x08, kSelected = 0x10, kPaperEmpty = 0x20;

    // nullptr with a reason when the output file cannot be written.
    static std::unique_ptr<Printer> create(Clock& clock, const PrinterOptions& o, const DeviceFaults& f,
                                           std::string& err);
    Printer(Clock& clock, const PrinterOptions& o, const DeviceFaults& f, std::FILE* out);
    ~Printer() override;

    uint8_t port_status() const;
    uint64_t received() const { return received_; }
    unsigned resets() const { return resets_; }
    static Descriptors descriptors(const PrinterOptions& o);

protected:
    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;

private:
    PrinterOptions opts_;
    std::FILE* out_;
    uint64_t received_ = 0, busy_until_ = 0;
    size_t back_pos_ = 0;
    unsigned resets_ = 0;
};

}  // namespace emu::usb
