#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

/*  File operations of the downloads that must never touch a file the download did not make:
    creating and moving without replacing, and checking that a path stays inside a folder.
*/
namespace downloads
{
enum class MoveResult
{
    moved,
    destinationExists,
    failed
};

/** Moves a file or folder to a path that must not exist yet; an existing destination is left
    as it is, even when it appears between the check and the move. */
MoveResult moveWithoutReplacing (const juce::File& source, const juce::File& destination);

/** Creates a new empty file beside the given one, named from it with this suffix and a random
    part; an existing file is never opened. Returns a default File on failure. */
juce::File createUniqueSibling (const juce::File& nextTo, const juce::String& suffix, bool asFolder);

/** True when the path lies below the folder once every link of the part of it that exists is
    resolved, and the rest holds no "." or ".." step. */
bool isInsideFolder (const juce::File& path, const juce::File& folder);

/** The MD5 digest of a file as lowercase hex, read in chunks; nothing when the file cannot be
    read or shouldStop answered true. */
std::optional<juce::String> computeMD5 (const juce::File& file, const std::function<bool()>& shouldStop);

/** The CRC-32 of zip, PNG and gzip over more bytes, continuing crc of those before (0 to begin). */
juce::uint32 updateCrc32 (juce::uint32 crc, const void* data, size_t size) noexcept;

} // namespace downloads
