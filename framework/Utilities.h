#pragma once

#include <juce_events/juce_events.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

//==============================================================================
/** Runs a function once on the message thread, about the given number of milliseconds from now.
    Needs a running message loop; a call still waiting when the loop ends never runs. Any thread. */
void callDelayed (std::function<void()> function, int milliseconds);

/** Packs a dotted version ("1.0.8") into one number, eight bits per part, most significant part
    first: "1.0.8" is 0x10008. Parts are trimmed, empty parts are skipped, and a longer version
    wraps in 32 bits. Any thread. */
juce::uint32 versionStringToInt (const juce::String& version);

/** What readFileWithLimit throws when the system would not open or read the file, as opposed
    to refusing it for its size: nothing is known about the contents. getReason() is the
    system's own ("Permission denied", "Is a directory"). */
class FileReadError : public std::runtime_error
{
public:
    FileReadError (const std::string& message, const juce::String& systemReason);

    const juce::String& getReason() const noexcept { return reason; }

private:
    juce::String reason;
};

/** A whole file's bytes, never holding more than maximumSize + 1 of them, so a huge or endless
    file (a device, one that grows while it is read) is refused without filling memory. Throws
    std::runtime_error: "the file is larger than N bytes"; FileReadError: "the file cannot be
    opened", "the file cannot be read". Any thread. */
std::string readFileWithLimit (const juce::File& file, size_t maximumSize);

/** readFileWithLimit for a text file: UTF-16 with a byte-order mark, as some editors save, is
    converted to UTF-8. Any thread. */
std::string readTextFileWithLimit (const juce::File& file, size_t maximumSize);

/** The offset of the first malformed UTF-8 sequence or zero byte in the text, or npos. Any thread. */
size_t findMalformedUTF8 (std::string_view text) noexcept;

/** Bytes from outside as text: valid UTF-8 as it stands, anything else byte by byte as Latin-1,
    zero bytes left out. A juce::String must never hold malformed UTF-8: its steps trust lead
    bytes and run past the end of the text. Any thread. */
juce::String textFromBytes (std::string_view bytes);

/** The file of this name inside the folder. Unlike juce::File::getChildFile, a name starting with
    "~" stays a name here: getChildFile takes it for a home folder ("~" or "~user"), or for a path
    relative to the working directory when no such user exists. Any thread. */
juce::File getFileInFolder (const juce::File& folder, const juce::String& name);
