/*
 * Fetches one address by driving libcurl's multi interface in a loop on the calling thread.
 * perform checks the address, sets up an easy handle, then repeats three steps: ask the client
 * whether to stop, move the transfer on, and sleep in a poll that wake can cut short. Meanwhile
 * curl calls back into a Transfer on perform's stack, which gathers the head line by line and
 * hands it to the client once, ahead of the body. Its stoppedByClient flag carries a refusal out
 * of the callbacks, and perform turns it into the outcome.
 */
#include "instrument/downloads/HttpTransfer.h"

#include "framework/Utilities.h"

#include <curl/curl.h>

#include <mutex>

namespace
{
void initialiseCurl()
{
    // Shared by every instance: the first constructor or checkURL call sets curl up, and threads
    // arriving meanwhile wait until that is done.
    static std::once_flag once;
    std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
}

bool isLoopbackHost (juce::String host)
{
    host = host.toLowerCase();

    // The address parser keeps the brackets of an IPv6 host, so they are part of the comparison.
    if (host == "localhost" || host == "[::1]")
        return true;

    // Dotted IPv4 in 127.0.0.0/8, digits only: curl would read "127.1" or "0x7f.1" differently.
    juce::StringArray parts;
    parts.addTokens (host, ".", {});

    if (parts.size() != 4 || parts[0] != "127")
        return false;

    // The length limit keeps getIntValue in range, and empty parts, as two dots in a row give, are
    // refused.
    for (const auto& part : parts)
        if (part.isEmpty() || part.length() > 3 || ! part.containsOnly ("0123456789") || part.getIntValue() > 255)
            return false;

    return true;
}

juce::int64 parseNumber (const juce::String& text)
{
    const auto trimmed = text.trim();

    // Eighteen digits always fit a signed 64-bit number, so the conversion cannot overflow. A sign
    // is not a digit: "-5" gives -1, like any unreadable text.
    if (trimmed.isEmpty() || trimmed.length() > 18 || ! trimmed.containsOnly ("0123456789"))
        return -1;

    return trimmed.getLargeIntValue();
}
} // namespace

//==============================================================================
struct HttpTransfer::Transfer
{
    explicit Transfer (Client& c) : client (c) {}

    Client& client;
    Answer answer;
    bool answerDelivered = false;
    bool stoppedByClient = false;

    // Runs for each body chunk and once more after a successful transfer. The first call asks the
    // client; later ones repeat its verdict, so the client sees the head only once.
    bool deliverAnswer()
    {
        if (! answerDelivered)
        {
            answerDelivered = true;

            if (! client.answerReceived (answer))
                stoppedByClient = true;
        }

        return ! stoppedByClient;
    }

    static size_t onHeader (char* data, size_t size, size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*> (user);
        const auto length = size * count;
        readHeaderLine (transfer.answer, data, length);
        return length;
    }

    static size_t onData (char* data, size_t size, size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*> (user);
        const auto length = size * count;

        // The head goes first, and a refusal there short-circuits, so no body byte reaches a
        // client that declined the answer.
        if (! transfer.deliverAnswer() || ! transfer.client.dataReceived (data, length))
        {
            transfer.stoppedByClient = true;
            return 0;   // any other count than length aborts the transfer
        }

        return length;
    }
};

//==============================================================================
void HttpTransfer::readHeaderLine (Answer& answer, const char* data, size_t size)
{
    // A server may send any bytes; header text is Latin-1 unless it is valid UTF-8.
    const auto line = textFromBytes ({ data, size }).trim();

    if (line.startsWithIgnoreCase ("HTTP/"))
    {
        // Dropping all earlier fields keeps a redirect's length or ETag from being taken for the
        // final answer's.
        answer = {};
        // "HTTP/1.1 206 Partial Content" gives 206; without a reason text, the rest of the line is
        // the number.
        answer.status = line.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false).getIntValue();
        return;
    }

    const auto name = line.upToFirstOccurrenceOf (":", false, false).trim();
    const auto value = line.fromFirstOccurrenceOf (":", false, false).trim();

    if (name.equalsIgnoreCase ("Content-Length"))
    {
        answer.contentLength = parseNumber (value);
        // Or-ing keeps a mark set by an earlier header; only the next status line clears it.
        answer.isMalformed |= answer.contentLength < 0;
    }
    else if (name.equalsIgnoreCase ("ETag"))
    {
        answer.etag = value;
    }
    else if (name.equalsIgnoreCase ("Content-Range"))
    {
        // "bytes 100-199/200" gives start 100 and total 200. A total of "*" means unknown and is
        // not malformed.
        const auto range = value.fromFirstOccurrenceOf ("bytes ", false, true).trim();
        const auto total = range.fromFirstOccurrenceOf ("/", false, false).trim();
        answer.rangeStart = parseNumber (range.upToFirstOccurrenceOf ("-", false, false));
        answer.rangeTotal = total == "*" ? -1 : parseNumber (total);
        answer.isMalformed |= answer.rangeStart < 0 || (total != "*" && answer.rangeTotal < 0);
    }
}

//==============================================================================
HttpTransfer::HttpTransfer()
{
    initialiseCurl();
    multi = curl_multi_init();
}

HttpTransfer::~HttpTransfer()
{
    curl_multi_cleanup (static_cast<CURLM*> (multi));
}

void HttpTransfer::wake() noexcept
{
    // curl allows this call from another thread while perform polls, but the object must outlive
    // every such caller.
    if (multi != nullptr)
        curl_multi_wakeup (static_cast<CURLM*> (multi));
}

juce::String HttpTransfer::checkURL (const juce::String& url)
{
    // This is static and may run before any instance exists, so it cannot rely on the
    // constructor's set-up.
    initialiseCurl();
    auto* handle = curl_url();

    if (handle == nullptr)
        return "out of memory";

    juce::String scheme, host;

    // Without flags curl guesses no missing scheme. A failed parse leaves both texts empty, which
    // is reported below as an invalid address.
    if (curl_url_set (handle, CURLUPART_URL, url.toRawUTF8(), 0) == CURLUE_OK)
    {
        char* part = nullptr;

        if (curl_url_get (handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK)
            scheme = juce::String::fromUTF8 (part).toLowerCase();

        curl_free (part);
        part = nullptr;

        if (curl_url_get (handle, CURLUPART_HOST, &part, 0) == CURLUE_OK)
            host = juce::String::fromUTF8 (part);

        curl_free (part);
    }

    curl_url_cleanup (handle);

    if (scheme.isEmpty() || host.isEmpty())
        return "not a valid address";

    if (scheme == "https" || (scheme == "http" && isLoopbackHost (host)))
        return {};

    return "only https addresses are downloaded";
}

HttpTransfer::Result HttpTransfer::perform (const Request& request, Client& client)
{
    if (const auto refused = checkURL (request.url); refused.isNotEmpty())
        return { Outcome::failed, refused };

    auto* easy = curl_easy_init();
    auto* multiHandle = static_cast<CURLM*> (multi);

    if (easy == nullptr || multiHandle == nullptr)
    {
        // curl_easy_cleanup accepts null, so one path serves both failures.
        curl_easy_cleanup (easy);
        return { Outcome::failed, "cannot start a transfer" };
    }

    // curl keeps pointers to transfer and errorText, so both must outlive the easy handle.
    Transfer transfer (client);
    char errorText[CURL_ERROR_SIZE] = {};
    const auto url = request.url.toStdString();
    // A start of 100 gives "100-", from that byte to the end. The default of -1 makes a
    // meaningless text, which is never set below.
    const auto range = std::to_string (request.rangeStart) + "-";
    const auto caFile = request.caFile.toStdString();

    curl_easy_setopt (easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt (easy, CURLOPT_HTTPGET, 1L);
    // Keeps curl from using signals for its timeouts, which would affect the whole multi-threaded
    // process.
    curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Stricter than the first address: even a transfer begun on loopback http can only be
    // redirected to https.
    curl_easy_setopt (easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt (easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long> (request.connectTimeoutMs));
    curl_easy_setopt (easy, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");    // loopback never leaves the machine
    curl_easy_setopt (easy, CURLOPT_USERAGENT, "corvantide piano tavik");
    curl_easy_setopt (easy, CURLOPT_BUFFERSIZE, 131072L);
    curl_easy_setopt (easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt (easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt (easy, CURLOPT_WRITEDATA, &transfer);

    if (request.rangeStart >= 0)
        curl_easy_setopt (easy, CURLOPT_RANGE, range.c_str());

    if (! caFile.empty())
        curl_easy_setopt (easy, CURLOPT_CAINFO, caFile.c_str());

    curl_multi_add_handle (multiHandle, easy);

    Result result;
    auto code = CURLE_OK;
    bool done = false;

    while (! done)
    {
        if (client.shouldStop())
        {
            // code is still CURLE_OK here, so without this flag the stop would pass for a complete
            // transfer.
            transfer.stoppedByClient = true;
            break;
        }

        int running = 0;

        if (curl_multi_perform (multiHandle, &running) != CURLM_OK)
        {
            // Any code but CURLE_OK would do; it makes the result a failure.
            code = CURLE_OUT_OF_MEMORY;
            break;
        }

        int pending = 0;

        while (auto* message = curl_multi_info_read (multiHandle, &pending))
        {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            {
                code = message->data.result;
                done = true;
            }
        }

        // Ends the loop even when no finishing message was read for this handle.
        if (! done && running == 0)
            done = true;

        // Returns on network activity, a wake or the timeout, which bounds the wait before
        // shouldStop is asked again.
        if (! done)
            curl_multi_poll (multiHandle, nullptr, 0, pollIntervalMs, nullptr);
    }

    // The easy handle must leave the multi handle before it is destroyed; the multi handle stays
    // usable for the next perform.
    curl_multi_remove_handle (multiHandle, easy);
    curl_easy_cleanup (easy);

    // Tested before code, because a callback that aborts makes curl report a write error, which is
    // not a failure here.
    if (transfer.stoppedByClient)
        return { Outcome::stopped, {} };

    if (code != CURLE_OK)
    {
        const auto detail = juce::String::fromUTF8 (errorText).trim();
        return { Outcome::failed, detail.isNotEmpty() ? detail : juce::String (curl_easy_strerror (code)) };
    }

    // An answer without a body still has a head.
    if (! transfer.deliverAnswer())
        return { Outcome::stopped, {} };

    return { Outcome::complete, {} };
}
