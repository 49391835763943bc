// The machine-wide record of the installed version on systems without a registry: a small
// INI-like file, /var/lib/karvo/registry.ini unless redirected, rewritten atomically.
#include "platform/machine_record_text.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const char* const kDefaultRecordFile = "/var/lib/karvo/registry.ini";

std::mutex& recordMutex()
{
    static std::mutex m;
    return m;
}

std::string& recordOverride()
{
    static std::string path;
    return path;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int e)
{
    throw PlatformError("cannot " + what + " " + path + ": " + std::strerror(e));
}

// mkdir -p, the folders readable by everyone (the record is machine-wide).
void makeFolders(const std::string& folder)
{
    if (folder.empty())
        return;
    struct stat st { };
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            fail("create the folder", folder, ENOTDIR);
        return;
    }
    const std::size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makeFolders(folder.substr(0, slash));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        fail("create the folder", folder, errno);
}

std::string readAll(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        fail("read", path, errno);
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            ::close(fd);
            fail("read", path, e);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 1024 * 1024) {
            ::close(fd);
            throw PlatformError("cannot read " + path + ": not a machine record (too large)");
        }
    }
    ::close(fd);
    return text;
}

void writeAll(int fd, const std::string& text, const std::string& path)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::string machineRecordFile()
{
    std::lock_guard lock(recordMutex());
    return recordOverride().empty() ? kDefaultRecordFile : recordOverride();
}

void setMachineRecordFile(const std::string& path)
{
    std::lock_guard lock(recordMutex());
    recordOverride() = path;
}

void writeMachineRecord(
    const std::string& keyPath, const std::string& valueName, const std::string& valueUtf8)
{
    const std::string path = machineRecordFile();
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
        : slash == 0                                      ? "/"
                                                          : path.substr(0, slash);

    makeFolders(folder);
    const std::string text
        = detail::recordTextWithValue(readAll(path), keyPath, valueName, valueUtf8);

    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        fail("create a file in", folder, errno);
    bool open = true;
    try {
        writeAll(fd, text, temp);
        if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)
            fail("write", temp, errno);
        open = false;
        if (::close(fd) != 0)
            fail("write", temp, errno);
    } catch (...) {
        if (open)
            ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    try {
        replaceFile(temp, path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

} // namespace platform
