/*
 * Builds a listening Unix socket from a path: it checks the name's length, removes a leftover
 * socket file, then binds and listens, closing the descriptor on failure.
 */
#include "core/listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emu {

int listen_unix(const std::string& path, const char* what, std::string& err) {
    struct sockaddr_un a = {};
    // At least one zero byte of the cleared sun_path must remain to end the name, so 107
    // characters fit a 108-byte array and 108 do not.
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        err = std::string("bad ") + what + " socket path '" + path + "'";
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = path + ": exists and is not a socket";
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd, 1) != 0) {
        err = path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace emu
