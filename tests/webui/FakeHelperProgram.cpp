// Stands in for the web view helper in the tests, misbehaving in the way that
// CORVANTIDE_FAKE_HELPER names:
//   oversized    announces a frame larger than the host accepts
//   flood        sends small frames as fast as the host takes them, for ever
//   deaf         reports its window, then never reads again
//   ready-twice  reports two different windows
// Every mode first reports a window, so the host takes it for a working helper.
#include "webui/helper/WebViewProtocol.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace velmora::webview;

bool sendAll (const std::string& bytes)
{
    size_t sent = 0;

    while (sent < bytes.size())
    {
        const auto result = ::send (helperSocketDescriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);

        if (result < 0 && errno == EINTR)
            continue;

        if (result <= 0)
            return false;

        sent += static_cast<size_t> (result);
    }

    return true;
}

void sendReady (std::uint64_t window)
{
    sendAll (makeFrame (MessageType::ready, encodeUInt64 (window)));
}

// Reads and drops everything until the host closes the socket.
void readUntilClosed()
{
    char buffer[65536];

    for (;;)
    {
        const auto got = ::recv (helperSocketDescriptor, buffer, sizeof (buffer), 0);

        if (got == 0 || (got < 0 && errno != EINTR))
            return;
    }
}
} // namespace

int main()
{
    const auto* modeText = std::getenv ("CORVANTIDE_FAKE_HELPER");
    const std::string mode = modeText != nullptr ? modeText : "";

    if (mode == "ready-twice")
    {
        sendReady (1111);
        sendReady (2222);
        readUntilClosed();
        return 0;
    }

    sendReady (1111);

    if (mode == "oversized")
    {
        std::string header;
        appendUInt32 (header, maximumFrameSize + 1);
        header.push_back (static_cast<char> (MessageType::call));
        sendAll (header + std::string (65536, '['));
        readUntilClosed();
        return 0;
    }

    if (mode == "flood")
    {
        const auto frame = makeFrame (MessageType::loadState, std::string_view (R"({"event":"started","uri":"corvantide://ui/"})"));
        std::string burst;

        for (int i = 0; i < 1000; ++i)
            burst += frame;

        while (sendAll (burst)) {}
        return 0;
    }

    if (mode == "deaf")
    {
        for (;;)
            ::pause();
    }

    readUntilClosed();
    return 0;
}
