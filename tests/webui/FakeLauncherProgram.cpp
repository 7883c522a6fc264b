// Stands in for xdg-open in the tests: appends one JSON line per start to the file named by
// CORVANTIDE_FAKE_LAUNCHER_LOG, with its arguments and what it inherited from its starter.
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace
{
/** Open descriptors above stderr, not counting the one that lists them. */
int countInheritedDescriptors()
{
    auto* folder = ::opendir ("/proc/self/fd");

    if (folder == nullptr)
        return -1;

    int count = 0;

    while (const auto* entry = ::readdir (folder))
    {
        const auto fd = std::atoi (entry->d_name);

        if (entry->d_name[0] != '.' && fd > STDERR_FILENO && fd != ::dirfd (folder))
            ++count;
    }

    ::closedir (folder);
    return count;
}

std::string getStdinTarget()
{
    char target[PATH_MAX] {};
    const auto length = ::readlink ("/proc/self/fd/0", target, sizeof (target) - 1);
    return length > 0 ? std::string (target, static_cast<size_t> (length)) : std::string();
}
} // namespace

int main (int argc, char** argv)
{
    const auto* logPath = std::getenv ("CORVANTIDE_FAKE_LAUNCHER_LOG");

    if (logPath == nullptr)
        return 2;

    auto args = nlohmann::json::array();

    for (int i = 1; i < argc; ++i)
        args.push_back (argv[i]);

    const nlohmann::json record { { "args", args },
                                  { "inheritedDescriptors", countInheritedDescriptors() },
                                  { "stdin", getStdinTarget() },
                                  { "ownSession", ::getsid (0) == ::getpid() } };

    const auto line = record.dump (-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const auto fd = ::open (logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    if (fd < 0)
        return 3;

    // One write per record, so starts that overlap never mix their lines.
    const auto written = ::write (fd, line.data(), line.size());
    ::close (fd);
    return written == static_cast<ssize_t> (line.size()) ? 0 : 4;
}
