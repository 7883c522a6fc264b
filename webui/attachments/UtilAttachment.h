#pragma once

#include "webui/UIAttachment.h"

#include <string>

namespace velmora
{
class ConnectedProcessor;

//==============================================================================
/**
    Services the page needs apart from the sound: short codes for sharing text (zlib, then
    Base64), the page's own data kept in the processor (per instance, carried in presets and host
    states) and in the shared settings file (per user), debug lines, the clipboard, the tempo used
    when the host gives none, and named signals to the processor's own pages.
*/
class UtilAttachment : public UIAttachment
{
public:
    /** Neither pointer is owned; both outlive the attachment. The page data is read and
        written through the processor, which keeps it consistent with presets applied on other
        threads. */
    UtilAttachment (UIConnection* connection, ConnectedProcessor* processor);
    ~UtilAttachment() override;

    /** "juce_compressString", "juce_decompressString", "juce_saveInProcessor",
        "juce_loadFromProcessor", "juce_saveInConfig", "juce_loadFromConfig", "juce_Log",
        "juce_copyToClipboard", "juce_getTextFromClipboard", "juce_setDefaultBPM",
        "juce_getDefaultBPM" and "juce_emitSignal". */
    void addBindings() override;

    //==============================================================================
    /** Decompressed texts larger than this are refused: a small code can expand a thousandfold. */
    static constexpr size_t maximumDecompressedSize = 16 * 1024 * 1024;

    /** The tempo range "juce_setDefaultBPM" accepts. */
    static constexpr int minimumBPM = 1, maximumBPM = 999;

    /** A zlib stream (level 9, 32 KiB window) of the bytes. Throws std::runtime_error when the
        compressor fails. */
    static std::string compressString (const std::string& bytes);

    /** The bytes of a complete zlib stream of any level. Throws std::runtime_error for data that
        is not one, is cut short, or would decompress to more than the limit. */
    static std::string decompressString (const std::string& stream, size_t limit = maximumDecompressedSize);

    /** Standard Base64 with padding and no line breaks; decoding refuses anything else and
        throws std::runtime_error ("Failed to decode string"). */
    static std::string toBase64 (const std::string& bytes);
    static std::string fromBase64 (const std::string& text);

private:
    ConnectedProcessor* processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UtilAttachment)
};

} // namespace velmora
