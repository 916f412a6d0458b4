// GDB remote-protocol stub.  Listens on 127.0.0.1:PORT or a Unix socket;
// one debugger at a time.  The run loop calls poll() between slices; the
// stub never blocks.  Registers follow the target description it serves
// (org.gnu.gdb.arm.core: r0-r12, sp, lr, pc, then cpsr as register 25).
// Memory goes through the MMU as the CPU currently sees it, without
// touching device registers; breakpoints and watchpoints are the CPU's,
// memory is never patched.  `monitor` commands reach physical memory, device
// registers, the TLBs and the instruction count (monitor help lists them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace emu {

class Cpu;

class GdbStub {
public:
    // `where` is "tcp:PORT" (PORT 0 picks a free one) or "unix:PATH".  The
    // address actually listened on is printed on stderr.
    static std::unique_ptr<GdbStub> listen(const std::string& where, Cpu& cpu, std::string& err);
    // A stub on an already connected socket (tests).
    static std::unique_ptr<GdbStub> from_fd(int fd, Cpu& cpu);
    ~GdbStub();
    GdbStub(const GdbStub&) = delete;
    GdbStub& operator=(const GdbStub&) = delete;

    // The guest is held before its first instruction until a debugger
    // connects and resumes it.
    void stop_at_start() { stopped_ = true; }

    bool stopped() const { return stopped_; }
    bool connected() const { return fd_ >= 0; }
    // Accepts a debugger, reads and answers what it sent.  While the guest
    // runs, a new connection or Ctrl-C stops it.
    void poll();
    std::vector<int> wait_fds() const;

    enum class Resume : uint8_t { None, Continue, Step };
    // The resume request received since the last call (clears it).
    Resume take_resume();
    bool kill_requested() const { return kill_; }

    // The guest stopped for the debugger; signal 5 (trap) after a step or a
    // breakpoint, 2 after an interrupt.
    void report_stop(int signal);
    // The guest stopped after an access to a watched address.
    void report_watch(uint32_t addr, bool write);
    // The run ended; the debugger is told the exit status and let go.
    void report_exit(int status);

    bool has_breakpoint(uint32_t va) const { return breakpoints_.count(va) != 0; }
    uint16_t port() const { return port_; }

    // The target description served to the debugger.
    static const char kTargetXml[];

    // A board-specific monitor command: "monitor WORD ARGS..." calls `fn`
    // with ARGS (leading spaces dropped) and shows its reply; `help` is its
    // line of "monitor help".
    void add_monitor_command(const std::string& word, const std::string& help,
                             std::function<std::string(const std::string&)> fn) {
        extra_.push_back({word, help, std::move(fn)});
    }

private:
    GdbStub(Cpu& cpu) : cpu_(cpu) {}
    void on_bytes(const uint8_t* p, size_t n);
    void handle(const std::string& pkt);
    void send(const std::string& payload);
    void send_raw(const std::string& s);
    void disconnect();
    void close_after_reply();
    void clear_breakpoints();
    std::string read_registers();
    bool write_register(unsigned n, uint32_t v);
    std::string query(const std::string& pkt);

    Cpu& cpu_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::string socket_path_;
    uint16_t port_ = 0;
    bool stopped_ = false;
    bool kill_ = false;
    bool no_ack_ = false;
    int last_signal_ = 5;
    Resume resume_ = Resume::None;
    std::set<uint32_t> breakpoints_;
    struct Watch {
        uint32_t addr, len;
        char type;  // '2' write, '3' read, '4' access
    };
    std::vector<Watch> watches_;
    std::string monitor(const std::string& cmd);
    struct MonitorCommand {
        std::string word, help;
        std::function<std::string(const std::string&)> fn;
    };
    std::vector<MonitorCommand> extra_;
    // Packet assembly.
    enum class In : uint8_t { Idle, Body, Sum1, Sum2 } in_ = In::Idle;
    std::string body_;
    uint8_t sum_ = 0;
    uint8_t got_sum_ = 0;
};

}  // namespace emu
