// The USB device core: what every emulated USB device shares, at the level
// of transactions.  A host controller (or a hub in front of it) hands a
// device one token at a time: SETUP, OUT or IN to an endpoint with a data
// toggle, and gets back the handshake (ACK, NAK, STALL, or nothing: the
// host times out).  The core runs the default pipe's three stages, the
// chapter-9 standard requests from the device's descriptor sets, endpoint
// halts, alternate settings and data toggles; a kind of device adds its
// class or vendor requests and what its data endpoints do.
//
// Nothing here knows the board: time is the emulator's Clock, and a
// device's upstream (a root port or a hub port) is a DownstreamPort.  A
// host-side harness can build the same devices on its own clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace emu::usb {

enum class Pid : uint8_t { Setup, Out, In };
// Handshake of a transaction.  Silent: the device did not answer (a
// time-out at the host).  Isochronous transactions have no handshake: Ack
// there means the packet went through.
enum class Reply : uint8_t { Ack, Nak, Stall, Silent };
enum class Speed : uint8_t { Low, Full };

// Endpoint transfer types (bmAttributes bits 0-1).
constexpr uint8_t kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3;
// Descriptor types.
constexpr uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3, kDescInterface = 4, kDescEndpoint = 5,
                  kDescHub = 0x29;

struct Transaction {
    Pid pid = Pid::In;
    uint8_t ep = 0;       // endpoint number 0-15
    bool toggle = false;  // DATA0/DATA1: the host's for SETUP and OUT, the device's answer for IN
    bool iso = false;     // an isochronous endpoint: no handshake, no toggle
    uint8_t* data = nullptr;
    // SETUP/OUT: bytes sent.  IN: room on entry (the host's buffer left),
    // bytes the device sent on return (which may exceed the room: babble).
    size_t len = 0;
};

struct Setup {
    uint8_t type = 0, request = 0;
    uint16_t value = 0, index = 0, length = 0;
    static Setup parse(const uint8_t* b) {
        return {b[0], b[1], uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8), uint16_t(b[6] | b[7] << 8)};
    }
    bool in() const { return type & 0x80; }
};

// A device's descriptors as it returns them: the 18-byte device
// descriptor, each configuration whole (wTotalLength bytes, interfaces and
// endpoints included) in index order, and the string descriptors by index
// (0 the language table; an empty entry is a string the device lacks).
struct Descriptors {
    std::vector<uint8_t> device;
    std::vector<std::vector<uint8_t>> configs;
    std::vector<std::vector<uint8_t>> strings;

    // A string descriptor from UTF-8 text (code points above 0xffff are
    // not representable and become U+FFFD).
    static std::vector<uint8_t> string(const std::string& utf8);
    // Index of a new string, or 0 for an empty text.
    uint8_t add_string(const std::string& utf8);
    // The device descriptor of a full-speed USB 1.1 function with one
    // configuration and no serial number, its maker's and product's names
    // added as strings (after the language list).
    void set_device(uint8_t cls, uint8_t mps0, uint16_t vid, uint16_t pid, uint16_t bcd, const std::string& maker,
                    const std::string& product);
    // Reads the descriptor file form: the device descriptor, each
    // configuration (its wTotalLength bytes), then string descriptors
    // taking indexes 0, 1, ... in order; other descriptors after the
    // device descriptor are kept in `extra` (a hub descriptor).  False
    // with a reason.
    bool parse_file(const std::vector<uint8_t>& bytes, std::vector<std::vector<uint8_t>>& extra, std::string& err);
};

// Common faults and settings every kind of device takes.
struct DeviceFaults {
    unsigned fail_ddesc = 0;               // the first N device-descriptor requests get no answer
    bool setaddr_fail = false;             // SET_ADDRESS is stalled
    std::vector<unsigned> stall_requests;  // these requests (1 = the first since plug-in) are stalled
    bool low_speed = false;
    int maxpower_ma = -1;                  // every configuration's bMaxPower (-1: the kind's own)
    enum class BadConfig : uint8_t { None, ZeroLength, Short, Trailing2 } bad_config = BadConfig::None;
};

// A one-shot action at a virtual time (cancelled when it goes).
class Alarm {
public:
    Alarm(Clock& clock, std::function<void()> fn) : clock_(clock), fn_(std::move(fn)) {
        ev_.fn = [](void* c) { static_cast<Alarm*>(c)->fn_(); };
        ev_.ctx = this;
    }
    ~Alarm() { clock_.cancel(ev_); }
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;
    void at(uint64_t when) { clock_.schedule(ev_, when); }
    void in_us(uint64_t us) { at(clock_.now() + Clock::us_to_cycles(us)); }
    void cancel() { clock_.cancel(ev_); }
    bool pending() const { return ev_.queued; }

private:
    Clock& clock_;
    std::function<void()> fn_;
    Clock::Event ev_;
};

class DownstreamPort;

class Device {
public:
    Device(Clock& clock, Descriptors d, const DeviceFaults& faults);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Speed speed() const { return faults_.low_speed ? Speed::Low : Speed::Full; }
    uint8_t address() const { return address_; }
    uint8_t configuration() const { return config_value_; }
    const Descriptors& descriptors() const { return desc_; }
    // Requests on the default pipe since plug-in.
    unsigned requests() const { return requests_; }

    // The upstream side.  Power: the port's power and the cable together
    // (off loses every state).  A bus reset puts the device back in its
    // default state, address 0.  While suspended it answers nothing.
    virtual void power(bool on);
    virtual void bus_reset();
    virtual void set_suspended(bool s) { suspended_ = s; }
    bool powered() const { return powered_; }
    bool suspended() const { return suspended_; }

    // The device that answers `addr` here: this one, or (a hub) one behind
    // an enabled port.  nullptr when none does.
    virtual Device* route(uint8_t addr) { return powered_ && !suspended_ && addr == address_ ? this : nullptr; }
    // One transaction to this device.
    Reply transact(Transaction& t);

    // Which port the device hangs on (set by DownstreamPort).
    DownstreamPort* upstream() const { return upstream_; }
    void set_upstream(DownstreamPort* p) { upstream_ = p; }
    bool remote_wakeup_enabled() const { return remote_wakeup_; }

protected:
    enum class Answer : uint8_t { Ok, Stall, Silent };
    struct Endpoint {
        uint8_t address = 0;  // with bit 7 for IN
        uint8_t type = kBulk;
        uint16_t mps = 0;
        bool halted = false;
        bool toggle = false;  // the next DATA PID: the device's for IN, the expected one for OUT
    };

    // Class and vendor requests (and standard ones a kind takes over): for
    // IN requests `data` is the answer (cut to wLength by the core); for OUT
    // requests it holds what the host sent.  Default: STALL.
    virtual Answer class_request(const Setup& s, std::vector<uint8_t>& data) { return Answer::Stall; }
    // Data endpoints of the current configuration.  IN: up to `room` bytes
    // into buf, `len` set (Ack), or Nak/Stall/Silent.  OUT: the packet.
    // Only called while the endpoint is not halted; toggles are the core's.
    virtual Reply endpoint_in(Endpoint& ep, uint8_t* buf, size_t room, size_t& len) { return Reply::Nak; }
    virtual Reply endpoint_out(Endpoint& ep, const uint8_t* buf, size_t len) { return Reply::Ack; }
    // The configuration or an alternate setting changed: endpoint state
    // starts over.
    virtual void endpoints_changed() {}
    // A request on the default pipe finished its status stage.
    virtual void request_done(const Setup& s) {}

    Endpoint* endpoint(uint8_t address);
    const std::vector<uint8_t>* current_config() const;
    // Replaces the descriptors (a device that comes back as another).
    void set_descriptors(Descriptors d);
    void signal_remote_wakeup();
    Clock& clock_;

private:
    enum class Stage : uint8_t { Idle, DataIn, DataOut, StatusIn, StatusOut, Stalled, Silent };
    Reply control(Transaction& t);
    Reply data(Transaction& t);
    // Evaluates a standard request or hands it to class_request.
    Answer request(const Setup& s, std::vector<uint8_t>& data);
    Answer standard(const Setup& s, std::vector<uint8_t>& data, bool& handled);
    bool set_configuration(uint8_t value);
    bool set_interface(uint8_t iface, uint8_t alt);
    void build_endpoints();
    void apply_faults();
    void forget_state();

    Descriptors desc_;
    DeviceFaults faults_;
    DownstreamPort* upstream_ = nullptr;
    bool powered_ = false, suspended_ = false, remote_wakeup_ = false;
    uint8_t address_ = 0, pending_address_ = 0;
    uint8_t config_value_ = 0;
    std::vector<uint8_t> alternates_;  // per interface number of the configuration
    std::vector<Endpoint> endpoints_;
    // The default pipe.
    Stage stage_ = Stage::Idle;
    Setup setup_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    bool ep0_toggle_ = false;
    Answer status_answer_ = Answer::Ok;
    bool status_evaluated_ = false;
    unsigned requests_ = 0, ddesc_requests_ = 0;
};

// A downstream port, of the root hub or of a hub, in the hub class's terms
// (wPortStatus / wPortChange).  The owner maps its register writes or
// hub-class requests onto these operations and hears of every change.
class DownstreamPort {
public:
    static constexpr uint16_t kConnection = 0x1, kEnable = 0x2, kSuspend = 0x4, kOverCurrent = 0x8, kReset = 0x10,
                              kPower = 0x100, kLowSpeed = 0x200;
    // Change bits, in the status bits' places.
    static constexpr uint16_t kCConnection = 0x1, kCEnable = 0x2, kCSuspend = 0x4, kCOverCurrent = 0x8, kCReset = 0x10;
    static constexpr uint64_t kResetUs = 10000, kResumeUs = 20000;

    class Owner {
    public:
        virtual ~Owner() = default;
        // A change bit was set.
        virtual void port_changed(DownstreamPort& p) = 0;
        // The device below signals resume while the whole bus (or the
        // owner's own upstream) is suspended.
        virtual void port_wakeup(DownstreamPort& p) {}
    };

    DownstreamPort(Clock& clock, Owner& owner, unsigned number);
    ~DownstreamPort();
    DownstreamPort(const DownstreamPort&) = delete;
    DownstreamPort& operator=(const DownstreamPort&) = delete;

    unsigned number() const { return number_; }
    uint16_t status() const { return status_; }
    uint16_t change() const { return change_; }
    void clear_change(uint16_t bits) { change_ &= ~bits; }
    // Sets change bits (an OHCI root port flags a write to an empty port
    // as a connect change).
    void set_change(uint16_t bits);
    Device* device() const { return dev_; }

    // The cable.
    void plug(Device* d);
    void unplug();
    void set_power(bool on);
    bool powered() const { return status_ & kPower; }
    void start_reset();
    void enable();
    void disable();
    void suspend();
    void resume();
    // Hardware events: a port error disables the port (enable change), an
    // over-current cuts its power.
    void port_error();
    void over_current();
    // A port whose reset never ends (a faulty part).
    void set_reset_stuck(bool v) { reset_stuck_ = v; }
    // Everything off, as a power cycle of the owner leaves it.
    void power_cycle();

    // The device traffic reaches: enabled, not suspended, not resetting.
    Device* reachable() const;
    // Called by the device below.
    void device_wakeup();

private:
    static void reset_done_cb(void* c) { static_cast<DownstreamPort*>(c)->reset_done(); }
    static void resume_done_cb(void* c) { static_cast<DownstreamPort*>(c)->resume_done(); }
    void reset_done();
    void resume_done();
    void connect_if_present();
    void lose_connection();

    Clock& clock_;
    Owner& owner_;
    unsigned number_;
    Device* dev_ = nullptr;
    uint16_t status_ = 0, change_ = 0;
    bool reset_stuck_ = false;
    Clock::Event reset_ev_, resume_ev_;
};

}  // namespace emu::usb
