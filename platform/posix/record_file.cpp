// The place of the machine record file on POSIX: the machine-wide file when this user may write
// it, a per-user one otherwise, and the checks that keep another user from steering the write.
#include "platform/platform.h"
#include "platform/posix/safe_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const char* const kMachineFolder = "/var/lib/karvo";

[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw PlatformError("the machine record " + path + ": " + why);
}

std::string folderOf(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// mkdir -p; the folders made are readable by everyone (the record is no secret).
void makeFolders(const std::string& folder)
{
    struct stat st { };
    if (folder.empty() || ::lstat(folder.c_str(), &st) == 0)
        return;
    const std::size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0)
        makeFolders(folder.substr(0, slash));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        refuse(folder, std::string("cannot create the folder: ") + std::strerror(errno));
    // The umask may have taken bits away; a machine-wide record is readable by every user.
    ::chmod(folder.c_str(), 0755);
}

std::string perUserRecordFile()
{
    // A state folder reached through another user's link or folder is that user's to steer: the
    // record then goes where it goes without XDG_STATE_HOME.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/' && posix::pathIsOurs(state, ::geteuid(), true))
        return std::string(state) + "/karvo/registry.ini";
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env == '/') {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty())
        throw PlatformError("no home folder for the per-user record of the installed version");
    return home + "/.local/state/karvo/registry.ini";
}

} // namespace

std::string machineRecordFile()
{
    std::string machine = std::string(kMachineFolder) + "/registry.ini";
    if (::geteuid() == 0)
        return machine;
    // A normal user writes the machine-wide record only where an administrator has given it the
    // folder (or /var/lib itself); otherwise the record goes to the user's own state folder, the
    // way Windows redirects machine-wide writes of programs without administrator rights.
    struct stat st { };
    if (::lstat(kMachineFolder, &st) == 0)
        return ::access(kMachineFolder, W_OK) == 0 ? machine : perUserRecordFile();
    return ::access("/var/lib", W_OK) == 0 ? machine : perUserRecordFile();
}

void prepareRecordFile(const std::string& recordFile)
{
    const std::string folder = folderOf(recordFile);
    makeFolders(folder);

    // Only root and this user may change what the folder holds: then nobody else can put a link
    // or another file at the record's name between these checks and the write.
    const uid_t uid = ::geteuid();
    struct stat st { };
    if (::lstat(folder.c_str(), &st) != 0)
        refuse(folder, std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        refuse(folder, "not a folder (a link or a file is in its place)");
    if (st.st_uid != 0 && st.st_uid != uid)
        refuse(folder, "the folder belongs to another user");
    if ((st.st_mode & 022) != 0)
        refuse(folder, "other users may write to the folder");
    // The folders above count as much: whoever may rename one of them decides where the path
    // leads.
    if (!posix::pathIsOurs(folder, uid, false))
        refuse(folder,
            "a folder on its path is a link, belongs to another user, or others may "
            "write to it");

    if (::lstat(recordFile.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        refuse(recordFile, std::strerror(errno));
    }
    // A link would have the writer read (and publish) whatever it points to; a second hard link
    // makes the "record" some other file.
    if (!S_ISREG(st.st_mode))
        refuse(recordFile, "not a regular file (a link, a folder or a device is in its place)");
    if (st.st_nlink != 1)
        refuse(recordFile, "the file has other names (hard links)");
}

} // namespace platform
