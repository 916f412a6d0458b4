// A HID function (HID 1.11): one interface of class 3 with its HID and
// report descriptors, an interrupt IN endpoint (0x81) that sends queued
// input reports, an optional interrupt OUT endpoint (0x02), and the class
// requests GET_REPORT, SET_REPORT, GET_IDLE, SET_IDLE, GET_PROTOCOL and
// SET_PROTOCOL, each SET recorded.
//
// A kind of HID device (a keyboard, a mouse, a serial bridge) derives from
// HidFunction: it gives its report descriptor in HidOptions, queues input
// with send_input (or timed ones with send_input_at), and overrides
// output_report / feature_report / get_report for what the host sends or
// asks.  Reports carry their report identifier byte first when the
// descriptor uses identifiers, exactly as on the wire.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dev/usb/usb_device.h"

namespace emu::usb {

struct HidOptions {
    uint16_t vid = 0x1209, pid = 0x0002, bcd = 0x0100;
    std::string manufacturer = "Sorvik", product = "HID function";
    uint8_t iclass = 3;  // the interface's class: HID, or a vendor's (0xff) for a game pad
    uint8_t subclass = 0, protocol = 0;  // 1/1 a boot keyboard, 1/2 a boot mouse
    std::vector<uint8_t> report_desc;
    uint16_t in_mps = 8;
    uint8_t interval_ms = 10;
    bool out_ep = false;  // an interrupt OUT endpoint 0x02
    uint16_t out_mps = 8;
};

class HidFunction : public Device {
public:
    HidFunction(Clock& clock, const HidOptions& o, const DeviceFaults& f);
    ~HidFunction() override;

    struct SetRecord {
        uint8_t request;  // SET_REPORT 0x09, SET_IDLE 0x0a, SET_PROTOCOL 0x0b
        uint16_t value;   // SET_REPORT: type << 8 | report identifier
        std::vector<uint8_t> data;
    };
    // Every SET request the host made since plug-in, in order.
    const std::vector<SetRecord>& sets() const { return sets_; }
    // What the interrupt OUT endpoint took, packet by packet.
    const std::vector<std::vector<uint8_t>>& out_packets() const { return out_packets_; }
    unsigned idle_duration() const { return idle_; }  // the last SET_IDLE's duration (4 ms units)
    uint8_t protocol() const { return protocol_; }
    const HidOptions& options() const { return opts_; }

    // Queues an input report for the next IN poll of 0x81.
    void send_input(std::vector<uint8_t> report);
    // The same at a virtual time (ms since the emulator started).
    void send_input_at(uint64_t ms, std::vector<uint8_t> report);
    size_t pending_inputs() const { return inputs_.size(); }

    // The configuration descriptor of a single HID interface.
    static Descriptors descriptors(const HidOptions& o);

protected:
    // An output report, from SET_REPORT(output) or the OUT endpoint.
    virtual void output_report(uint8_t id, const std::vector<uint8_t>& data) {}
    // SET_REPORT(feature); false stalls it.
    virtual bool feature_report(uint8_t id, const std::vector<uint8_t>& data) { return true; }
    // GET_REPORT: the report of that type (1 input, 2 output, 3 feature)
    // and identifier, identifier byte included when non-zero; false stalls.
    // Default: the last input report sent with that identifier.
    virtual bool get_report(uint8_t type, uint8_t id, std::vector<uint8_t>& out);

    Answer class_request(const Setup& s, std::vector<uint8_t>& data) override;
    Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) override;
    Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) override;
    void power(bool on) override;

private:
    void due();
    HidOptions opts_;
    std::deque<std::vector<uint8_t>> inputs_;
    size_t in_off_ = 0;  // of the front report, sent so far
    bool uses_ids_ = false;
    struct Timed {
        uint64_t at;  // cycles
        std::vector<uint8_t> report;
    };
    std::vector<Timed> timed_;  // by time
    Alarm alarm_;
    std::vector<std::vector<uint8_t>> last_input_;  // by identifier
    std::vector<SetRecord> sets_;
    std::vector<std::vector<uint8_t>> out_packets_;
    unsigned idle_ = 0xffff;
    uint8_t protocol_ = 1;
};

}  // namespace emu::usb
