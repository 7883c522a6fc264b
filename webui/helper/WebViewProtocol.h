#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/*  The messages between velmora::WebView and its helper program. Shared by both sides, so it
    uses nothing but the standard library.

    Every message is a frame: a 4-byte little-endian length, then that many bytes, of which the
    first is the message type and the rest the body. Numbers inside bodies are little-endian too.
*/
namespace velmora::webview
{
/** The helper finds its end of the socket pair on this descriptor. */
constexpr int helperSocketDescriptor = 3;

/** The page is served under this scheme and host only; every other origin is refused. */
constexpr const char* uriScheme = "corvantide";
constexpr const char* pageOrigin = "corvantide://ui";
constexpr const char* homeURL = "corvantide://ui/";

/** Frames above this size mean the other side is broken; the connection is dropped. Far above
    any page call, script or page resource, and small enough that a broken peer cannot make the
    reader allocate much. */
constexpr std::uint32_t maximumFrameSize = 16u * 1024u * 1024u;

enum class MessageType : std::uint8_t
{
    // host to helper
    options         = 1,    // JSON: debug, userAgent, transparent, background
    bind            = 2,    // function name
    unbind          = 3,    // function name
    navigate        = 4,    // URL
    evaluate        = 5,    // u64 completion id (0 = none), script
    setHTML         = 6,    // HTML text
    resourceAnswer  = 7,    // u64 request id, u8 found, u32 MIME length, MIME type, bytes
    quit            = 8,    // empty

    // helper to host
    ready           = 101,  // u64 X window id of the plug
    call            = 102,  // JSON text posted by the page
    resourceRequest = 103,  // u64 request id, URL path
    loadState       = 104,  // JSON: event, uri, error
    evaluateResult  = 105,  // u64 completion id, u8 succeeded, JSON result or error text
    embedded        = 106,  // u8 embedded or not
    refused         = 107,  // URL of a refused navigation
    failed          = 108,  // reason text; the helper quits after it
    notice          = 109   // a line for the host's error log; the helper goes on
};

//==============================================================================
struct Frame
{
    MessageType type {};
    std::string body;
};

inline void appendUInt32 (std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back (static_cast<char> ((value >> (8 * i)) & 0xffu));
}

inline void appendUInt64 (std::string& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back (static_cast<char> ((value >> (8 * i)) & 0xffu));
}

/** Reads a number from the front of a body and removes it; nothing when the body is too short. */
template <typename Number>
std::optional<Number> takeNumber (std::string_view& body)
{
    if (body.size() < sizeof (Number))
        return std::nullopt;

    Number value = 0;

    for (size_t i = 0; i < sizeof (Number); ++i)
        value = static_cast<Number> (value | (static_cast<Number> (static_cast<unsigned char> (body[i])) << (8 * i)));

    body.remove_prefix (sizeof (Number));
    return value;
}

/** Builds a complete frame: length, type, then the given body parts in order. */
template <typename... Parts>
std::string makeFrame (MessageType type, const Parts&... parts)
{
    const size_t bodySize = (size_t { 0 } + ... + std::string_view (parts).size());

    std::string frame;
    frame.reserve (5 + bodySize);
    appendUInt32 (frame, static_cast<std::uint32_t> (1 + bodySize));
    frame.push_back (static_cast<char> (type));
    (frame.append (std::string_view (parts)), ...);
    return frame;
}

/** The little-endian bytes of a number, as a body part for makeFrame. */
inline std::string encodeUInt64 (std::uint64_t value)
{
    std::string out;
    appendUInt64 (out, value);
    return out;
}

inline std::string encodeUInt32 (std::uint32_t value)
{
    std::string out;
    appendUInt32 (out, value);
    return out;
}

//==============================================================================
/** Splits a byte stream into frames. Feed it what arrives, then take frames until none is left. */
class FrameReader
{
public:
    void append (const char* data, size_t size)    { buffer.append (data, size); }

    /** The next complete frame, if there is one. Sets isBroken() for an empty or oversized frame. */
    std::optional<Frame> next()
    {
        if (broken || buffer.size() - position < 4)
            return std::nullopt;

        std::string_view header (buffer.data() + position, 4);
        const auto length = *takeNumber<std::uint32_t> (header);

        if (length == 0 || length > maximumFrameSize)
        {
            broken = true;
            return std::nullopt;
        }

        if (buffer.size() - position - 4 < length)
            return std::nullopt;

        Frame frame;
        frame.type = static_cast<MessageType> (buffer[position + 4]);
        frame.body.assign (buffer, position + 5, length - 1);
        position += 4 + static_cast<size_t> (length);

        // Compact now and then rather than after every frame, so a burst of small frames stays cheap.
        if (position == buffer.size())
        {
            buffer.clear();
            position = 0;
        }
        else if (position > 65536)
        {
            buffer.erase (0, position);
            position = 0;
        }

        return frame;
    }

    bool isBroken() const noexcept     { return broken; }

private:
    std::string buffer;
    size_t position = 0;
    bool broken = false;
};

//==============================================================================
/** True for an address of the page's own origin: exactly its scheme and host, then the end, a
    path, a query or a fragment. Anything else after the host (another letter, a port, user
    information) is another origin. WebKit hands addresses over normalised (lower-case scheme
    and host). */
inline bool isPageOriginURL (std::string_view url)
{
    const std::string_view origin (pageOrigin);

    if (url.size() < origin.size() || url.compare (0, origin.size(), origin) != 0)
        return false;

    if (url.size() == origin.size())
        return true;

    const auto next = url[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

} // namespace velmora::webview
