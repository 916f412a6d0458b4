// What the USB serial models share: a port of the adapter (the near end
// of a serial line, board/serial_far_end.h) with its far end taking
// --com's keys, and the device base that owns the ports.  A model maps
// its class or vendor requests onto set_format/set_outputs/set_break,
// hands the guest's bulk-out payload to send() and fills bulk-in packets
// from take(); modem_inputs() and the change hook feed its status
// reports.  Bytes move at the programmed speed: one character time each
// way, the receive side held back (hardware flow control) or overrun
// (none) when the guest does not read.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/serial_far_end.h"
#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

class UsbSerialPort final : public SerialNearEnd {
public:
    static constexpr size_t kRxFifo = 256, kTxFifo = 256;

    UsbSerialPort(Clock& clock, std::string name);
    ~UsbSerialPort() override;
    UsbSerialPort(const UsbSerialPort&) = delete;
    UsbSerialPort& operator=(const UsbSerialPort&) = delete;

    SerialFarEnd& far() { return *far_; }
    const std::string& name() const { return name_; }

    // What the guest programmed.  rtscts: the port drops its RTS toward
    // the far end while its receive buffer is full, and sends only while
    // the far end's CTS is up.
    void set_format(const SerialFormat& f);
    void set_flow(bool rtscts);
    void set_outputs(bool dtr, bool rts);
    void set_break(bool on);
    const SerialFormat& format() const { return fmt_; }
    bool rtscts() const { return rtscts_; }

    // The guest's bytes for the line: false (nothing taken) when the
    // transmit buffer lacks room for all of them (the model NAKs).
    bool send(const uint8_t* p, size_t n);
    size_t tx_room() const { return kTxFifo - tx_.size(); }
    // Received bytes for a bulk-in packet (with their error bits when
    // `errors` is given).
    size_t take(uint8_t* buf, size_t room, uint8_t* errors = nullptr);
    size_t rx_pending() const { return rx_.size(); }
    // The far end's modem inputs (kMsr*) and the errors seen since the
    // last call (kLsrOe/Pe/Fe/Bi).
    uint8_t modem_inputs() const { return msr_; }
    uint8_t take_line_errors();
    // Called when bytes arrive, the inputs change or a break comes.
    void on_change(std::function<void()> fn) { change_ = std::move(fn); }

    struct Stats {
        uint64_t tx = 0, rx = 0, overruns = 0, framing = 0, parity = 0, breaks = 0;
    };
    const Stats& stats() const { return stats_; }
    // "NAME: 115200 8N1 rtscts, dtr on, rts on, N bytes sent, ..." for --stats.
    std::string stats_line() const;

    // SerialNearEnd.
    void line_receive(uint8_t byte, uint8_t errors) override;
    bool line_has_room() const override;
    void line_inputs(uint8_t msr) override;
    uint8_t line_outputs() const override;
    uint64_t line_char_cycles() const override;
    SerialFormat line_format() const override { return fmt_; }

private:
    void drain();
    void changed() {
        if (change_) change_();
    }

    Clock& clock_;
    std::string name_;
    std::unique_ptr<SerialFarEnd> far_;
    SerialFormat fmt_{9600, 8, 'N', 1};
    bool rtscts_ = false, dtr_ = false, rts_ = false, break_ = false;
    uint8_t msr_ = 0, line_errors_ = 0;
    std::deque<uint8_t> tx_;
    std::deque<uint8_t> rx_, rx_err_;
    Stats stats_;
    usb::Alarm tx_alarm_;
    std::function<void()> change_;
};

// Splits a --usb-device spec's far-end keys (host=, wait, input=, out=,
// dcd=, cts=, dsr=, ri=, script=, link=) from the model's own.  Port k of
// a several-port model takes "pK.KEY=" forms as well (p2.host=pty).
// False with a reason.
bool usb_serial_far_spec(const DeviceSpec& spec, unsigned port, SerialFarSpec& out, std::string& err);
// Whether `key` is one usb_serial_far_spec takes (for the key checks).
bool usb_serial_far_key(const std::string& key);

// A USB serial device: the device core plus its ports, each registered
// for the board's polling, --stats and link=.
class UsbSerialDevice : public usb::Device {
public:
    UsbSerialDevice(Clock& clock, usb::Descriptors d, const usb::DeviceFaults& f);
    ~UsbSerialDevice() override;
    // Adds a port whose far end is configured from `spec`; null with `err`.
    UsbSerialPort* add_port(const DeviceSpec& spec, const std::string& name, std::string& err);
    UsbSerialPort& port(size_t i) { return *ports_[i]; }
    size_t ports() const { return ports_.size(); }

private:
    std::vector<std::unique_ptr<UsbSerialPort>> ports_;
};

// Links every USB serial far end with link=N to board port N's far end;
// false with a reason.  `board_far(N)` gives it (null: no such port).
bool link_usb_serial_ends(const std::function<SerialFarEnd*(unsigned)>& board_far, std::string& err);

// The serial models of this family (cdc-acm, kyocera, visor, palm,
// clie35): null with err empty when `spec.name` is not one of them.
std::unique_ptr<usb::Device> make_usb_serial_device(Clock& clock, const DeviceSpec& spec,
                                                    const usb::DeviceFaults& f, std::string& err);

}  // namespace emu
