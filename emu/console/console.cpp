#include "console/console.h"
#include "core/listen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace emu {

namespace {

// The terminal state to put back; shared with the fatal-signal path.
struct termios g_saved_tty;
volatile sig_atomic_t g_tty_saved = 0;
int g_tty_fd = -1;
// A second stdio end (the console beside a com port on stdio) only
// writes: two readers would split the keys between them, and the second
// would save the first's raw terminal as the one to restore.
bool g_stdin_taken = false;

void restore_at_exit() { console_emergency_restore(); }

bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

void console_emergency_restore() {
    if (g_tty_saved) {
        tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_tty);
        g_tty_saved = 0;
    }
}

std::unique_ptr<Console> Console::from_fds(int in_fd, int out_fd, bool escape) {
    std::unique_ptr<Console> c(new Console);
    c->in_fd_ = in_fd;
    c->out_fd_ = out_fd;
    c->escape_enabled_ = escape;
    return c;
}

std::unique_ptr<Console> Console::open(const std::string& where, std::string& err, const char* what) {
    std::unique_ptr<Console> c(new Console);
    if (where == "stdio") {
        c->out_fd_ = STDOUT_FILENO;
        if (g_stdin_taken) return c;
        g_stdin_taken = true;
        c->in_fd_ = STDIN_FILENO;
        struct stat st;
        if (isatty(STDIN_FILENO)) {
            struct termios t;
            if (tcgetattr(STDIN_FILENO, &t) == 0) {
                g_saved_tty = t;
                g_tty_fd = STDIN_FILENO;
                g_tty_saved = 1;
                std::atexit(restore_at_exit);
                // Raw input; output post-processing stays so a bare newline
                // from the guest still returns the carriage.
                t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
                t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
                t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB)) | CS8;
                t.c_cc[VMIN] = 1;
                t.c_cc[VTIME] = 0;
                tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
                c->tty_raw_ = true;
                c->escape_enabled_ = true;
            }
        } else if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            // Whole file up front: the same input at the same virtual times.
            uint8_t buf[4096];
            ssize_t n;
            while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) c->take_input(buf, static_cast<size_t>(n));
            c->in_fd_ = -1;
        }
        return c;
    }
    if (where == "pty") {
        int m = posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
            err = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
            if (m >= 0) close(m);
            return nullptr;
        }
        const char* name = ptsname(m);
        // Holding the slave open keeps the master readable while no client
        // is attached, and lets us make the line raw for whoever attaches.
        int s = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
        if (s >= 0) {
            struct termios t;
            if (tcgetattr(s, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(s, TCSANOW, &t);
            }
        }
        set_nonblocking(m);
        c->in_fd_ = m;
        c->out_fd_ = m;
        c->pty_slave_fd_ = s;
        c->pty_name_ = name ? name : "";
        c->owns_fds_ = true;
        c->nonblocking_out_ = true;
        std::fprintf(stderr, "sorvik-emu: %s on %s\n", what, name ? name : "?");
        return c;
    }
    if (where.rfind("unix:", 0) == 0) {
        std::string path = where.substr(5);
        int fd = listen_unix(path, what, err);
        if (fd < 0) return nullptr;
        c->listen_fd_ = fd;
        c->socket_path_ = path;
        c->nonblocking_out_ = true;
        std::fprintf(stderr, "sorvik-emu: %s on unix socket %s\n", what, path.c_str());
        return c;
    }
    err = "unknown console '" + where + "' (stdio, pty or unix:PATH)";
    return nullptr;
}

Console::~Console() {
    flush();
    if (pty_attached_ && pty_slave_fd_ >= 0) {
        // Closing the master throws away what the client has not read yet:
        // give it a moment to read the last output (which the pty layer
        // passes on asynchronously, hence the first pause).
        ::poll(nullptr, 0, 50);
        for (int i = 0; i < 200; ++i) {
            int unread = 0;
            if (ioctl(pty_slave_fd_, FIONREAD, &unread) != 0 || unread == 0) break;
            ::poll(nullptr, 0, 10);
        }
    }
    restore();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(socket_path_.c_str());
    }
    if (!socket_path_.empty() && in_fd_ >= 0) close(in_fd_);
    if (owns_fds_ && in_fd_ >= 0) close(in_fd_);
    if (pty_slave_fd_ >= 0) close(pty_slave_fd_);
}

void Console::restore() {
    if (tty_raw_) {
        console_emergency_restore();
        tty_raw_ = false;
    }
}

void Console::put(uint8_t byte) {
    out_buf_.push_back(byte);
    mid_line_ = byte != '\n';
    if (out_buf_.size() >= 4096) flush();
}

void Console::flush() {
    if (out_buf_.empty()) return;
    if (!socket_path_.empty() && out_fd_ < 0) accept_client();
    if (out_fd_ < 0) {
        // Nobody to hear it yet: keep the newest output, within limits.
        if (out_buf_.size() > kMaxBacklog)
            out_buf_.erase(out_buf_.begin(), out_buf_.end() - static_cast<long>(kMaxBacklog));
        return;
    }
    size_t done = 0;
    while (done < out_buf_.size()) {
        ssize_t w = write(out_fd_, out_buf_.data() + done, out_buf_.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN && nonblocking_out_) break;
        // The reader went away: drop the output rather than fail the run.
        if (!socket_path_.empty()) drop_client();
        done = out_buf_.size();
        break;
    }
    out_buf_.erase(out_buf_.begin(), out_buf_.begin() + static_cast<long>(done));
    if (out_buf_.size() > kMaxBacklog)
        out_buf_.erase(out_buf_.begin(), out_buf_.end() - static_cast<long>(kMaxBacklog));
}

void Console::accept_client() {
    if (listen_fd_ < 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (in_fd_ >= 0) {
        close(fd);  // one client at a time
        return;
    }
    in_fd_ = fd;
    out_fd_ = fd;
}

void Console::drop_client() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
    out_fd_ = -1;
}

void Console::take_input(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n && !quit_; ++i) {
        uint8_t b = p[i];
        if (escape_enabled_) {
            if (escape_pending_) {
                escape_pending_ = false;
                if (b == 'q' || b == 'Q') {
                    quit_ = true;
                    continue;
                }
                if (b == 'b' || b == 'B') {
                    ++breaks_;
                    continue;
                }
                if (b != kEscape) input_.push_back(kEscape);
            } else if (b == kEscape) {
                escape_pending_ = true;
                continue;
            }
        }
        input_.push_back(b);
    }
}

void Console::poll_input() {
    if (!socket_path_.empty() && in_fd_ < 0) {
        accept_client();
        if (in_fd_ >= 0) flush();
    }
    if (in_fd_ < 0) return;
    for (int rounds = 0; rounds < 16 && readable(in_fd_); ++rounds) {
        uint8_t buf[512];
        ssize_t n = read(in_fd_, buf, sizeof buf);
        if (n > 0) {
            take_input(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
        if (n < 0 && errno == EIO && pty_slave_fd_ >= 0) break;  // no client on the pty
        // End of input: keep running without it; a socket takes a new client.
        if (!socket_path_.empty()) {
            drop_client();
        } else {
            if (owns_fds_) close(in_fd_);
            if (out_fd_ == in_fd_) out_fd_ = -1;
            in_fd_ = -1;
        }
        break;
    }
}

bool Console::wait_for_client(bool (*give_up)()) {
    if (!socket_path_.empty()) {
        while (in_fd_ < 0) {
            if (give_up()) return false;
            struct pollfd p = {listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) accept_client();
        }
        flush();
        return true;
    }
    if (pty_slave_fd_ < 0 || pty_name_.empty()) return true;
    // The master hangs up while no one holds the slave open: let go of ours
    // until someone else opens it, then take it again (it keeps the master
    // readable after that client leaves).
    close(pty_slave_fd_);
    pty_slave_fd_ = -1;
    bool attached = false;
    while (!attached) {
        if (give_up()) break;
        struct pollfd p = {in_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0) continue;
        if (p.revents & POLLHUP) ::poll(nullptr, 0, 50);
        else attached = true;
    }
    pty_slave_fd_ = ::open(pty_name_.c_str(), O_RDWR | O_NOCTTY);
    pty_attached_ = attached;
    return attached;
}

std::vector<int> Console::wait_fds() const {
    std::vector<int> v;
    if (in_fd_ >= 0) v.push_back(in_fd_);
    if (listen_fd_ >= 0 && in_fd_ < 0) v.push_back(listen_fd_);
    return v;
}

}  // namespace emu
