// Stands in for the web view's helper program: sends the host the bytes of the file that
// CORVANTIDE_FUZZ_HELPER_FRAMES names, then closes its side of the socket, reading (and
// dropping) whatever the host sends until the host closes the socket too.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

int main()
{
    constexpr int socket = 3;
    const char* path = std::getenv ("CORVANTIDE_FUZZ_HELPER_FRAMES");

    if (path == nullptr)
        return 2;

    std::ifstream file (path, std::ios::binary);
    const std::string bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());

    // Read while writing, so neither side can fill the other's buffer and wait forever.
    std::thread reader ([]
    {
        char buffer[65536];

        while (::read (socket, buffer, sizeof (buffer)) > 0) {}
    });

    for (size_t sent = 0; sent < bytes.size();)
    {
        const auto result = ::send (socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);

        if (result <= 0)
            break;

        sent += static_cast<size_t> (result);
    }

    ::shutdown (socket, SHUT_WR);
    reader.join();
    return 0;
}
