#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

//==============================================================================
/**
    One HTTP GET at a time through libcurl, for the downloads. The transfer runs on the calling
    thread and hands the answer's head and body to a client as they arrive; it can be woken
    from any thread, and the client is asked at least every pollIntervalMs whether to stop, so
    pause, cancel and shut-down never wait for the network.

    Only https is fetched, with certificate verification; plain http only from loopback
    addresses. Redirects are followed to https addresses only.
*/
class HttpTransfer
{
public:
    struct Request
    {
        juce::String url;
        juce::int64 rangeStart = -1;        // asks for "bytes=N-" when 0 or more
        int connectTimeoutMs = 2000;
        juce::String caFile;                // trust only this authority file; empty: the system's
    };

    /** The head of the final answer, after any redirects. */
    struct Answer
    {
        int status = 0;
        juce::int64 contentLength = -1;     // -1 when not given
        juce::String etag;                  // as sent, quotes included
        juce::int64 rangeStart = -1;        // from "Content-Range"; -1 when absent or unreadable
        juce::int64 rangeTotal = -1;        // -1 when absent or "*"
        bool isMalformed = false;           // a length or range that is not a number
    };

    /** Receives a transfer's answer; called on the transferring thread. */
    class Client
    {
    public:
        /** The head arrived, before any body byte. Returning false stops the transfer. */
        virtual bool answerReceived (const Answer& answer) = 0;

        /** Body bytes, in order. Returning false stops the transfer. */
        virtual bool dataReceived (const char* data, size_t size) = 0;

        /** Asked between reads and at least every pollIntervalMs; true stops the transfer. */
        virtual bool shouldStop() = 0;

    protected:
        ~Client() = default;
    };

    enum class Outcome
    {
        complete,   // the whole body arrived
        stopped,    // the client stopped it
        failed      // connection, protocol or certificate failure; see error
    };

    struct Result
    {
        Outcome outcome = Outcome::failed;
        juce::String error;
    };

    HttpTransfer();
    ~HttpTransfer();

    /** Runs one GET to its end on this thread. */
    Result perform (const Request& request, Client& client);

    /** Makes a running perform ask its client at once; a wake before perform is kept for it.
        Any thread. */
    void wake() noexcept;

    /** Reads one line of an answer's head into the answer: a status line ("HTTP/...") starts a
        new answer, as every answer of a redirect chain does; Content-Length, ETag and
        Content-Range fill their fields; other lines change nothing. */
    static void readHeaderLine (Answer& answer, const char* data, size_t size);

    /** Why an address may not be fetched, or empty text when it may. */
    static juce::String checkURL (const juce::String& url);

    static constexpr int pollIntervalMs = 50;

private:
    struct Transfer;

    void* multi = nullptr;

    JUCE_DECLARE_NON_COPYABLE (HttpTransfer)
};
