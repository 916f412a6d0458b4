// The host end of the board's serial console.
//
//   stdio       the terminal (raw mode, restored on every exit; Ctrl-] then
//               q quits, Ctrl-] b sends a break, Ctrl-] Ctrl-] sends a
//               Ctrl-]), or plain pipes and
//               files when stdin is not a terminal.  A regular file on stdin
//               is read whole at start, so the guest sees the same input at
//               the same virtual times on every run.  Only the first stdio
//               end opened reads stdin; a later one only writes.
//   pty         a new pseudo-terminal; its name is printed on stderr.
//   unix:PATH   a listening Unix socket, one client at a time.  Output made
//               while no client is connected is kept (up to a limit) and
//               sent when one connects.
//
// Input is read only when asked (poll_input) and kept in a queue the run
// loop feeds to the UART; nothing here blocks except writes to a blocking
// stdout.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class Console {
public:
    // `where` is "stdio", "pty" or "unix:PATH".  Null with `err` set on failure.
    // `what` names it in the messages ("console on /dev/pts/3").
    static std::unique_ptr<Console> open(const std::string& where, std::string& err, const char* what = "console");
    // A console on given descriptors (tests): no terminal handling, escape
    // sequence honoured only when `escape` is set.
    static std::unique_ptr<Console> from_fds(int in_fd, int out_fd, bool escape);
    virtual ~Console();

    // Guest output.
    void put(uint8_t byte);
    void flush();

    // Reads what input is ready without blocking.
    void poll_input();
    std::deque<uint8_t>& input() { return input_; }
    bool input_closed() const { return in_fd_ < 0 && listen_fd_ < 0; }
    bool quit_requested() const { return quit_; }
    // A break asked for with Ctrl-] b: true once per request.
    bool take_break() {
        if (breaks_ == 0) return false;
        --breaks_;
        return true;
    }
    // Descriptors worth waiting on for input (may be empty).
    std::vector<int> wait_fds() const;

    // A person may be at the other end: a terminal, a pty or a socket.
    bool interactive() const { return tty_raw_ || !pty_name_.empty() || listen_fd_ >= 0; }
    // Blocks until a client attaches to a pty or socket console (at once for
    // stdio), or until `give_up` returns true; false then.
    bool wait_for_client(bool (*give_up)());
    // Whether a client is at the other end now: a socket client; a pty
    // client that wait_for_client saw; always for stdio.
    bool client_attached() const {
        if (listen_fd_ >= 0 || !socket_path_.empty()) return in_fd_ >= 0;
        return pty_name_.empty() || pty_attached_;
    }

    // Whether the last byte the guest wrote left the cursor mid-line.
    bool mid_line() const { return mid_line_; }

    // Puts the terminal back as it was (idempotent; also done on exit and
    // on fatal signals).
    void restore();

    static constexpr uint8_t kEscape = 0x1d;  // Ctrl-]
    static constexpr size_t kMaxBacklog = 1u << 20;

protected:
    Console() = default;

private:
    void take_input(const uint8_t* p, size_t n);
    void accept_client();
    void drop_client();

    int in_fd_ = -1;
    int out_fd_ = -1;
    bool nonblocking_out_ = false;  // pty and socket: keep a backlog instead of blocking
    bool owns_fds_ = false;
    bool escape_enabled_ = false;
    bool escape_pending_ = false;
    bool quit_ = false;
    unsigned breaks_ = 0;
    bool tty_raw_ = false;
    bool mid_line_ = false;
    int listen_fd_ = -1;
    int pty_slave_fd_ = -1;
    std::string socket_path_;
    std::string pty_name_;
    bool pty_attached_ = false;  // wait_for_client saw a client open the pty
    std::vector<uint8_t> out_buf_;
    std::deque<uint8_t> input_;
};

// Puts a terminal in raw mode back the way it was, using only
// async-signal-safe calls (for fatal-signal handlers).
void console_emergency_restore();

}  // namespace emu
