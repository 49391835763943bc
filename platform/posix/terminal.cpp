// The terminal on POSIX systems: whether standard error is one, and asking it for a password.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

bool stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

std::string readPasswordFromTerminal(const std::string& prompt)
{
    // The controlling terminal itself, so that a password never comes from a redirected stdin
    // by accident.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw PlatformError("no terminal to ask for the password on");
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeFd { fd };

    termios saved {};
    if (::tcgetattr(fd, &saved) != 0)
        throw PlatformError(std::string("cannot use the terminal: ") + std::strerror(errno));
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::write(fd, prompt.data(), prompt.size()) < 0 || ::tcsetattr(fd, TCSAFLUSH, &quiet) != 0)
        throw PlatformError(std::string("cannot use the terminal: ") + std::strerror(errno));
    std::string line;
    bool ended = false;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n') {
            ended = n > 0;
            break;
        }
        line += c;
    }
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (!ended && line.empty())
        throw PlatformError("the terminal gave no password");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace platform
