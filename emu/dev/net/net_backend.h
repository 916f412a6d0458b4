// The host side of an emulated network card: where its frames go and come
// from (a backend), and the port that joins one NIC model to its backend
// with the medium's state, wire timing and counts.
//
// Frames cross here as the Ethernet frame without preamble and FCS; a
// model that reports FCS-inclusive lengths adds the 4 bytes itself.  All
// timing is virtual time (Clock cycles); frames from a live host peer (a tap
// or a socket) take the virtual time at which the run loop picks them up,
// everything else is reproducible from run to run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace emu {

class VcdWriter;

// Error marks carried with a frame (the 4-byte flag word of the socket
// backend, little-endian, in front of every frame).  A receiving model
// reports them as the chip would: a CRC error, a dribbling bit, a runt.
enum NetFrameFlag : uint32_t {
    kFrameCrcError = 0x1,
    kFrameDribble = 0x2,
    // Delivered as it is, not padded to the minimum length.
    kFrameRunt = 0x4,
};
constexpr uint32_t kFrameFlagsKnown = kFrameCrcError | kFrameDribble | kFrameRunt;
// A socket message whose flag word has this bit is a control record from
// the peer, not a frame: its first byte after the word sets the peer's side
// of the link down (0) or up (any other value), as a pulled cable would.
constexpr uint32_t kSocketLinkControl = 0x40000000;

// Shortest frame on the wire without FCS; shorter host frames are padded
// with zeros.
constexpr size_t kEtherMinFrame = 60;
// Longest frame a backend carries (a tagged frame and then some).
constexpr size_t kEtherMaxFrame = 65535;

// net=BACKEND of --nic.
struct NetBackendSpec {
    // Tun: a Linux tun interface (bare IP packets), for a link without
    // Ethernet framing.
    enum class Kind { None, Echo, Pcap, Socket, Tap, Tun };
    Kind kind = Kind::None;
    std::string path;     // pcap: the file sent frames go to; socket: the socket; tap, tun: the interface name
    std::string rx_path;  // pcap: rx=IN.pcap, frames replayed at their timestamps ("" for none)
};

// Parses BACKEND (none, echo, pcap:FILE, socket:PATH, tap:NAME, tun:NAME); false with
// a one-line reason.  rx= is a key of its own on the --nic line.
bool parse_net_backend(const std::string& text, NetBackendSpec& out, std::string& err);

// A PHY on the NIC's management bus: phy=ID[@ADDR].
struct NicPhySpec {
    std::string id;     // a name of phy_identities() (emu/dev/net/mii_phy.h) or OUI/MODEL[/REV] in numbers
    uint32_t oui = 0;   // as the identifier registers give it (0x0010a9 form)
    uint8_t model = 0;
    uint8_t rev = 0;
    unsigned addr = 1;  // management address 0-31
};

// The link partner at the other end of the cable: what it offers and
// whether it negotiates.  Abilities use the advertisement register's
// layout (0x0020 10baseT, 0x0040 10baseT full duplex, 0x0080 100baseTX,
// 0x0100 100baseTX full duplex, 0x0200 100baseT4, 0x0400 pause, 0x0800
// asymmetric pause) and the 1000BASE-T status register's for gigabit
// (0x0400 half, 0x0800 full duplex).
struct LinkPartner {
    uint16_t ability = 0x01e0;
    uint16_t gig = 0x0c00;
    bool aneg = true;
};

// Parses partner=ABILITY: media names joined by '+' (10baseT, 10baseT-FDX,
// 100baseTX, 100baseTX-FDX, 100baseT4, 1000baseT, 1000baseT-FDX, pause,
// asym-pause), or a number in the advertisement layout.  The gigabit bits
// come only from names.  False with a reason.
bool parse_link_partner(const std::string& text, LinkPartner& out, std::string& err);

// Faults put on the frames of one direction, by frame number (1 for the
// first frame that direction carries): tx counts the frames the card puts
// on a passing link, rx the frames the backend hands in.  A run with the
// same keys and seed gets the same faults.
struct NetFaults {
    std::set<uint64_t> drop;                 // -drop=N:N:...: lost
    std::set<uint64_t> dup;                  // -dup=N:...: carried twice
    std::set<uint64_t> reorder;              // -reorder=N:...: held back until the next frame has gone
    std::map<uint64_t, uint64_t> delay_ms;   // -delay=N@MS:...: later by MS ms of virtual time (others pass it)
    std::map<uint64_t, size_t> truncate;     // -truncate=N@LEN:...: cut to LEN bytes (a runt, unpadded, under 60)
    std::map<size_t, size_t> cut;            // -cut=LEN@TO:...: every frame of LEN bytes cut to TO (as truncate)
    uint32_t loss_ppm = 0;                   // -loss=PERCENT: each frame lost at random, with that chance
    bool any() const {
        return !drop.empty() || !dup.empty() || !reorder.empty() || !delay_ms.empty() || !truncate.empty() ||
               !cut.empty() || loss_ppm != 0;
    }
};

// One --nic MODEL[,KEY=VALUE...] with its common keys parsed; the keys
// not listed here belong to the model and are kept, in order, in
// `model_args`.
struct NicSpec {
    std::string model;                     // "tulip"
    unsigned index = 0;                    // the NIC's number: 0 for the first --nic
    std::optional<unsigned> dev;           // dev=N: PCI device on bus 0
    std::string net_text = "none";         // net= as given
    NetBackendSpec net;                    // net=, with rx=
    std::array<uint8_t, 6> mac{};          // mac=; default 00:00:5e:00:53:01 plus index
    bool mac_given = false;
    std::vector<NicPhySpec> phys;          // phy=ID[@ADDR][+...]; default one ukphy at 1
    bool phys_given = false;               // phy= was given (phy=none: no PHY at all)
    LinkPartner partner;                   // partner=, partner-aneg=no
    uint64_t aneg_ms = 50;                 // aneg-ms=N: negotiation time
    bool link_up = true;                   // link=up|down at power-on
    std::vector<uint64_t> link_toggle_ms;  // link-toggle=MS:...: virtual times (ms) the cable flips
    bool pace = true;                      // pace=off: received frames back to back
    std::string vcd;                       // vcd=FILE
    NetFaults tx_faults, rx_faults;        // tx-drop=..., rx-loss=... (NetFaults)
    uint64_t loss_seed = 1;                // loss-seed=N: the random losses' seed
    std::vector<std::pair<std::string, std::string>> model_args;

    // dev=, or `def` plus the NIC's number.
    unsigned pci_dev(unsigned def) const { return dev.value_or(def + index); }
};

// The common keys above, for help texts and checks.
extern const char* const kNicCommonKeys[];

// Parses the text after --nic for NIC number `index` with --device's rules
// (NAME[,key=value...], a bare key has the value "", no key twice).  Keys
// the port does not know go to model_args unchecked; the model checks them
// (see NicModel in board/registry.h).  False with a one-line reason.
bool parse_nic_spec(const std::string& text, unsigned index, NicSpec& out, std::string& err);

// A frame from the host side.
struct NetFrame {
    std::vector<uint8_t> data;
    uint32_t flags = 0;    // NetFrameFlag
    // A replayed frame's virtual arrival time; for frames of a live peer
    // (timed false) the port uses the time it picks the frame up.
    uint64_t when = 0;
    bool timed = false;
};

// Where a NIC's frames go.  One per --nic, kept in HostBacking through
// warm reboots.
class NetBackend {
public:
    virtual ~NetBackend() = default;
    // "none", "echo", "pcap:out.pcap", "socket:/tmp/s (connected)", "tap:tap0".
    virtual std::string describe() const = 0;
    // A frame leaves the board; `when` is the virtual time its last bit
    // leaves the wire.
    virtual void send(const uint8_t* data, size_t len, uint32_t flags, uint64_t when) = 0;
    // The next frame from the host side that is there now (a live peer), or
    // the next replayed or echoed one whatever its time; false when none.
    virtual bool receive(NetFrame& out) = 0;
    // Readable when a live peer may have sent something (-1: none).
    virtual int wait_fd() const { return -1; }
    // A live peer outside virtual time is attached (tap, socket): an idle
    // guest then waits at real time.
    virtual bool live() const { return false; }
    // The host side's own link (a tap's up flag, a socket's peer); nullopt
    // when the backend has none, so only link= and link-toggle= count.
    virtual std::optional<bool> host_link() const { return std::nullopt; }
    // Looks at the host side again (accepts a socket peer, reads a tap's
    // flags); called from the run loop.
    virtual void poll_host() {}
    virtual void flush() {}
};

// Opens `spec`'s backend; nullptr with a one-line reason (no such tap, a
// pcap that cannot be written or read, a socket path in use by another
// kind of file).
std::unique_ptr<NetBackend> open_net_backend(const NetBackendSpec& spec, std::string& err);

// Something of the host the run loop looks after between slices.
class HostIo {
public:
    virtual ~HostIo() = default;
    // Descriptors the loop may sleep on.
    virtual void append_wait_fds(std::vector<int>& fds) const = 0;
    // True while the guest's idle time must pass at real time.
    virtual bool live() const = 0;
    // Takes in what the host delivered.
    virtual void poll_host() = 0;
    // The person at a terminal asked to stop (Ctrl-] q).
    virtual bool quit_requested() const { return false; }
};

// What a NIC model offers its port: frames from the wire.
class NetReceiver {
public:
    virtual ~NetReceiver() = default;
    // A frame (no FCS) at its virtual arrival time; flags NetFrameFlag.
    // The model takes it into its FIFO or counts it missed.
    virtual void net_receive(const uint8_t* frame, size_t len, uint32_t flags) = 0;
};

// One NIC's connection to the world: the backend, the cable (link=,
// link-toggle=, the host side's link), the link as the PHY or the MAC
// resolved it (speed for wire time, whether frames pass), pacing of
// received frames, loopback, the VCD dump and the counts --stats prints.
class NetPort : public HostIo {
public:
    struct Stats {
        uint64_t tx_frames = 0, tx_bytes = 0;
        uint64_t tx_dropped = 0;  // sent while no link passed frames
        uint64_t rx_frames = 0, rx_bytes = 0;
        uint64_t rx_dropped = 0;  // arrived while no link passed frames
        uint64_t link_changes = 0;
        // Faults put on frames (tx-... and rx-... keys), both directions.
        uint64_t fault_dropped = 0;  // by frame number or at random
        uint64_t fault_duplicated = 0, fault_reordered = 0, fault_delayed = 0, fault_truncated = 0;
    };
    struct TxResult {
        uint64_t done;   // virtual time the last bit leaves (or would have)
        bool carried;    // false: no link passed it (the chip's lost carrier)
    };
    using CarrierFn = void (*)(void* ctx, bool up);

    NetPort(NicSpec spec, std::unique_ptr<NetBackend> backend, std::unique_ptr<VcdWriter> vcd);
    ~NetPort() override;
    NetPort(const NetPort&) = delete;
    NetPort& operator=(const NetPort&) = delete;

    const NicSpec& spec() const { return spec_; }
    NetBackend& backend() { return *backend_; }
    // nullptr without vcd=.
    VcdWriter* vcd() { return vcd_.get(); }

    // Called once by the model that takes the port: time, and where frames
    // go.  Schedules the replayed frames and the link toggles.
    void attach(Clock& clock, NetReceiver& rx);
    bool attached() const { return clock_ != nullptr; }
    // Forgets the model, its listeners and its clock (cancelling the
    // port's events): the board does it when the model goes, before the
    // clock does.  The backend and the counts stay.
    void detach();

    // The cable: link=, link-toggle= and the host side's link together.
    // Listeners (the PHYs, or a MAC with its own transceiver) hear every
    // change.
    bool carrier() const;
    void add_carrier_listener(CarrierFn fn, void* ctx);

    // The link as resolved by whoever owns the medium: frames pass only
    // while `up` (isolated or powered-down PHYs pass none); the speed gives
    // wire time.  A MiiBus joined to the port sets it from its PHYs; a card
    // without PHYs (its own transceiver, phy=none) sets it itself.  Down
    // until then.
    void set_link(bool up, unsigned mbps, bool full_duplex);
    bool link_up() const { return link_up_; }
    unsigned speed_mbps() const { return mbps_; }
    bool full_duplex() const { return full_duplex_; }
    // Loopback at the PHY: frames sent return to the receiver, none reach
    // the wire, none arrive from it.
    void set_loopback(bool on) { loopback_ = on; }
    bool loopback() const { return loopback_; }

    // Virtual time of one frame of `len` bytes (no FCS; padded to the
    // minimum) on the wire at the current speed, preamble, FCS and the
    // inter-frame gap included.
    uint64_t wire_cycles(size_t len) const;

    // Sends a frame (no FCS).  Frames under 60 bytes are padded unless
    // `flags` has kFrameRunt.  Frames follow each other on the wire: one
    // starts when the previous one is done.
    TxResult send(const uint8_t* frame, size_t len, uint32_t flags = 0);

    // Storage kept with the port through warm reboots, as a disk's contents
    // are: the serial ROM words of function `fn` of the card (empty until
    // the model fills them; a write to the ROM stays for the next boot).
    std::vector<uint16_t>& rom_words(unsigned fn) { return roms_[fn]; }

    const Stats& stats() const { return stats_; }
    // One line for --stats: "nic 0 (tulip, echo): ...", ended by what the
    // card's model adds.
    std::string stats_line() const;
    void set_stats_more(std::function<std::string()> more) { stats_more_ = std::move(more); }

    // HostIo
    void append_wait_fds(std::vector<int>& fds) const override;
    bool live() const override;
    void poll_host() override;

private:
    std::function<std::string()> stats_more_;
    struct Pending {
        std::vector<uint8_t> data;
        uint32_t flags;
        uint64_t when;
        bool looped;  // sent in loopback: passes without a link, unpaced
    };
    // What the faults do to one frame.
    struct Fate {
        bool drop = false, dup = false, reorder = false;
        uint64_t delay = 0;  // cycles
    };
    static void deliver_event(void* ctx);
    static void toggle_event(void* ctx);
    static void tx_later_event(void* ctx);
    Fate fate(const NetFaults& faults, uint64_t n, uint64_t& rng, std::vector<uint8_t>& data, uint32_t& flags);
    void tx_emit(Pending&& f, uint64_t delay);
    void rx_faulted(NetFrame&& f, uint64_t when);
    void take_frames();
    void queue(NetFrame&& f, uint64_t when, bool delayed = false);
    void schedule_delivery();
    void carrier_changed();

    NicSpec spec_;
    std::unique_ptr<NetBackend> backend_;
    std::unique_ptr<VcdWriter> vcd_;
    Clock* clock_ = nullptr;
    NetReceiver* rx_ = nullptr;
    std::vector<std::pair<CarrierFn, void*>> listeners_;
    std::deque<Pending> pending_;
    Clock::Event deliver_ev_{};
    Clock::Event toggle_ev_{};
    size_t next_toggle_ = 0;
    bool cable_up_ = true;
    bool last_carrier_ = true;
    bool link_up_ = false;
    unsigned mbps_ = 10;
    bool full_duplex_ = false;
    bool loopback_ = false;
    uint64_t tx_free_at_ = 0;   // the wire is busy sending until then
    uint64_t rx_free_at_ = 0;   // the last received frame's last bit came then
    uint64_t rx_last_when_ = 0; // received frames keep their order unless delayed
    // Faults: frames counted so far each way, the random losses' states,
    // a frame held back for reordering, sent frames waiting out a delay.
    uint64_t tx_count_ = 0, rx_count_ = 0;
    uint64_t tx_rng_ = 0, rx_rng_ = 0;
    std::optional<Pending> tx_held_, rx_held_;
    std::deque<Pending> tx_later_;
    Clock::Event tx_later_ev_{};
    Stats stats_;
    std::map<unsigned, std::vector<uint16_t>> roms_;
};

}  // namespace emu
