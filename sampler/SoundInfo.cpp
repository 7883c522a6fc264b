/*
 * Describes a region of an audio file and keeps its numbers consistent, whatever a mapping holds.
 * fromJSON reads the fields, finds the audio file with resolveFile and cleans the ranges with
 * withValidRanges, which needs no file length. Once the length is known, withFileLength fills in
 * missing ends, cleans again and clamps everything into the file. The ranges nest: playback lies
 * inside source, the loop inside playback, and the cross-fade takes at most half the loop. File
 * lookup tries exact names first, then names ignoring case, then the tail of a Windows path below
 * the mapping's folder.
 */
#include "sampler/SoundInfo.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sampler2
{
namespace
{
    // Saturates instead of wrapping: 3000000000 becomes 2147483647.
    int clampToInt (juce::int64 value) noexcept
    {
        return static_cast<int> (std::clamp<juce::int64> (value,
                                                          std::numeric_limits<int>::lowest(),
                                                          std::numeric_limits<int>::max()));
    }

    // Sums in 64 bits: stored ranges come from files and may be anything.
    int add (int a, int b) noexcept     { return clampToInt (juce::int64 { a } + juce::int64 { b }); }
    int sub (int a, int b) noexcept     { return clampToInt (juce::int64 { a } - juce::int64 { b }); }

    // Expects backslashes already turned into slashes, as resolveFile does. True for a drive
    // letter with a colon, as in C:/a.wav, and for a network path such as //host/share/a.wav.
    bool isWindowsAbsolutePath (const juce::String& path)
    {
        return (path.length() >= 2 && juce::CharacterFunctions::isLetter (path[0]) && path[1] == ':')
               || path.startsWith ("//");
    }

    // Leading, trailing and doubled slashes leave no component: /a//b/ gives a and b. Names made
    // only of spaces are kept, since they are valid names.
    juce::StringArray getPathComponents (const juce::String& path)
    {
        auto parts = juce::StringArray::fromTokens (path, "/", "");
        parts.removeEmptyStrings (false);
        return parts;
    }

    /** Follows the components from a folder, taking an exact name where it exists and
        otherwise the first entry whose name matches ignoring case, as a path written on a
        case-insensitive system expects. Returns no file when a component has no match. */
    juce::File findIgnoringCase (juce::File current, const juce::StringArray& components)
    {
        for (const auto& part : components)
        {
            if (part == ".")
                continue;

            if (part == "..")
            {
                current = current.getParentDirectory();
                continue;
            }

            const auto exact = current.getChildFile (part);

            if (exact.exists())
            {
                current = exact;
                continue;
            }

            // A plain file with components still to follow leads nowhere.
            if (! current.isDirectory())
                return {};

            juce::File match;

            // Lists this folder only, not those below it, and takes files and folders alike, as
            // the component may be either.
            for (const auto& entry : juce::RangedDirectoryIterator (current, false, "*", juce::File::findFilesAndDirectories))
            {
                if (entry.getFile().getFileName().equalsIgnoreCase (part))
                {
                    match = entry.getFile();
                    break;
                }
            }

            if (match == juce::File())
                return {};

            current = match;
        }

        return current;
    }

    /** A Windows path cannot be opened here; the best guess is the same trailing folders
        below the mapping's folder, most specific first (a library copied as a whole). */
    juce::File findWindowsPathBelow (const juce::File& folder, const juce::String& windowsPath)
    {
        // A drive such as D: names nothing below the mapping's folder, so it goes. The host of a
        // network path stays and drops out as the loop below moves on.
        auto components = getPathComponents (windowsPath);

        if (! components.isEmpty() && components[0].endsWithChar (':'))
            components.remove (0);

        // D:/Lib/Piano/C4.wav is tried as Lib/Piano/C4.wav, then Piano/C4.wav, then C4.wav. The
        // longest tail goes first because a bare file name could match a different sound.
        for (int first = 0; first < components.size(); ++first)
        {
            juce::StringArray tail;
            tail.addArray (components, first);

            if (const auto found = findIgnoringCase (folder, tail); found.existsAsFile())
                return found;
        }

        return {};
    }
} // namespace

//==============================================================================
SoundInfo SoundInfo::withValidRanges() const
{
    auto info = *this;

    // A source end of 0 means the length is not known yet, so there is nothing to fit the other
    // values to. They stay as stored until withFileLength supplies the end.
    if (! (info.sourceEndSample > 0 && info.sourceStartSample >= 0))
        return info;

    const auto crossfade = info.loopCrossfadeSamples;

    // Makes room for one whole cross-fade: a source from 100 to 500 with a cross-fade of 2048 now
    // ends at 2148. This can pass the end of the file, which only withFileLength can correct.
    info.sourceEndSample = std::max (info.sourceEndSample, add (info.sourceStartSample, crossfade));
    info.playbackStartSample = std::max (info.playbackStartSample, info.sourceStartSample);
    info.playbackEndSample = std::min (std::max (info.playbackEndSample, add (info.playbackStartSample, crossfade)),
                                       info.sourceEndSample);
    // When the playback start lies beyond the source end, the difference is negative, and the
    // outer max makes the offset 0.
    info.playbackOffset = std::max (0, std::min (info.playbackOffset, sub (info.playbackEndSample, info.playbackStartSample)));

    // A loop start past the end falls back to the playback start, as clamping it to the end would
    // leave next to no loop.
    if (info.loopStartSample > info.playbackEndSample)
        info.loopStartSample = info.playbackStartSample;

    // Likewise a loop end before playback begins, such as an unset 0 with a start of 1000, selects
    // the loop up to the playback end.
    if (info.loopEndSample < info.playbackStartSample)
        info.loopEndSample = info.playbackEndSample;

    info.loopEndSample = std::min (info.loopEndSample, info.playbackEndSample);

    // An empty loop at the file's start would otherwise begin before the first sample.
    info.loopStartSample = std::max (0, std::min (std::max (info.loopStartSample, info.playbackStartSample),
                                                  sub (info.loopEndSample, 1)));

    // Uses the cross-fade as stored, now limited to one less than half the loop: a loop from 1000
    // to 3000 cuts 2048 down to 999. For a loop of one sample the limit is -1, and the outer max
    // gives 0.
    info.loopCrossfadeSamples = std::max (0, std::min (crossfade, sub (info.loopEndSample, info.loopStartSample) / 2 - 1));
    return info;
}

SoundInfo SoundInfo::withFileLength (juce::int64 numFrames) const
{
    // Frames beyond the range of int are cut off, as positions are stored as int.
    const auto length = clampToInt (std::max<juce::int64> (numFrames, 0));
    auto info = *this;

    if (info.sourceEndSample <= 0)
        info.sourceEndSample = length;

    // Without a playback end, a stored loop end is replaced too.
    if (info.playbackEndSample <= 0)
        info.playbackEndSample = info.loopEndSample = info.sourceEndSample;

    // Has to follow the filling in of the ends, since it returns the ranges untouched while the
    // source end is 0.
    info = info.withValidRanges();

    // Cleaning widens a region shorter than the cross-fade beyond its file: back inside it.
    info.sourceEndSample = std::clamp (info.sourceEndSample, 0, length);
    // From here each value is clamped between ones already settled, from the outer range inwards.
    // The order matters, because std::clamp needs its lower bound not to exceed the upper. A file
    // of 1000 frames whose source end was widened to 2048 gets 1000 back, and with no frames every
    // position ends at 0.
    info.sourceStartSample = std::clamp (info.sourceStartSample, 0, info.sourceEndSample);
    info.playbackStartSample = std::clamp (info.playbackStartSample, info.sourceStartSample, info.sourceEndSample);
    info.playbackEndSample = std::clamp (info.playbackEndSample, info.playbackStartSample, info.sourceEndSample);
    info.playbackOffset = std::clamp (info.playbackOffset, 0, info.playbackEndSample - info.playbackStartSample);
    info.loopEndSample = std::clamp (info.loopEndSample, info.playbackStartSample, info.playbackEndSample);
    info.loopStartSample = std::clamp (info.loopStartSample, info.playbackStartSample, info.loopEndSample);
    // The loop may just have become shorter, so the cross-fade is limited again.
    info.loopCrossfadeSamples = std::clamp (info.loopCrossfadeSamples, 0, (info.loopEndSample - info.loopStartSample) / 2);
    return info;
}

// The two levels count as equal when they differ by less than 0.00001, so 0.5 and 0.500005 match.
// Pitch, cross-fade, start offset in seconds, reverse, detune and morph are not compared.
bool SoundInfo::operator== (const SoundInfo& other) const noexcept
{
    return file == other.file
           && sourceStartSample == other.sourceStartSample
           && sourceEndSample == other.sourceEndSample
           && playbackStartSample == other.playbackStartSample
           && playbackEndSample == other.playbackEndSample
           && playbackOffset == other.playbackOffset
           && loopStartSample == other.loopStartSample
           && loopEndSample == other.loopEndSample
           && loopMode == other.loopMode
           && std::abs (maxSample - other.maxSample) < 1.0e-5f
           && std::abs (rms - other.rms) < 1.0e-5f;
}

//==============================================================================
velmora::Value SoundInfo::toJSON (const JSONWriteOptions& options) const
{
    auto json = velmora::Value::object();
    json["detectedPitchHz"] = detectedPitchHz;
    json["sourceStartSample"] = sourceStartSample;
    json["sourceEndSample"] = sourceEndSample;
    json["playbackOffset"] = playbackOffset;
    json["playbackStartSample"] = playbackStartSample;
    json["playbackEndSample"] = playbackEndSample;
    json["loopStartSample"] = loopStartSample;
    json["loopEndSample"] = loopEndSample;
    json["loopCrossfadeSamples"] = loopCrossfadeSamples;
    json["loopMode"] = loopMode;
    json["maxSample"] = maxSample;
    json["rms"] = rms;
    json["startOffsetTimeSeconds"] = startOffsetTimeSeconds;
    json["reverse"] = reverse;
    json["detuneSemitones"] = detuneSemitones;
    json["isMorph"] = isMorph;

    if (options.writeAbsolutePaths)
        json["sourceFileAbsolute"] = file.getFullPathName().toStdString();

    // Written relative to the folder of the given file, which is where resolveFile starts from
    // when reading. A file that does not exist yet gives no relative path.
    if (options.relativeTo.exists())
        json["sourceFileRelative"] = file.getRelativePathFrom (options.relativeTo.getParentDirectory()).toStdString();

    return json;
}

SoundInfo SoundInfo::fromJSON (const velmora::Value& json, const juce::File& baseFile)
{
    using velmora::getMember;

    if (! json.is_object())
        throw std::runtime_error ("\"soundInfo\" is missing or not an object");

    SoundInfo info;
    info.detectedPitchHz = getMember (json, "detectedPitchHz", 0.0f);
    info.sourceStartSample = getMember (json, "sourceStartSample", 0);
    info.sourceEndSample = getMember (json, "sourceEndSample", 0);
    info.playbackOffset = getMember (json, "playbackOffset", 0);
    info.playbackStartSample = getMember (json, "playbackStartSample", 0);
    info.playbackEndSample = getMember (json, "playbackEndSample", 0);
    // The loop defaults to the playback range, so the playback fields must be read before these
    // two.
    info.loopStartSample = getMember (json, "loopStartSample", info.playbackStartSample);
    info.loopEndSample = getMember (json, "loopEndSample", info.playbackEndSample);
    info.loopCrossfadeSamples = getMember (json, "loopCrossfadeSamples", 2048);
    info.loopMode = getMember (json, "loopMode", 0);
    info.maxSample = getMember (json, "maxSample", 0.0f);
    info.rms = getMember (json, "rms", 0.0f);
    info.startOffsetTimeSeconds = getMember (json, "startOffsetTimeSeconds", 0.0f);
    info.reverse = getMember (json, "reverse", false);
    info.detuneSemitones = getMember (json, "detuneSemitones", 0.0f);
    info.isMorph = getMember (json, "isMorph", false);

    auto relativePath = getMember (json, "sourceFileRelative", "");
    auto absolutePath = getMember (json, "sourceFileAbsolute", "");

    // Older mappings stored a single path that served as both.
    if (json.contains ("sourceFile"))
        relativePath = absolutePath = getMember (json, "sourceFile", "");

    info.file = resolveFile (juce::String::fromUTF8 (relativePath.c_str()),
                             juce::String::fromUTF8 (absolutePath.c_str()),
                             baseFile);
    // With no stored source end this changes nothing, and the ranges wait for withFileLength.
    return info.withValidRanges();
}

// Tries the relative path first, so that a mapping moved together with its sounds finds its own
// copies, then the local absolute path, then Windows paths by their tail. If nothing exists it
// still returns a likely path where it can. The relative and Windows steps need an existing base
// file.
juce::File SoundInfo::resolveFile (const juce::String& relativePath,
                                   const juce::String& absolutePath,
                                   const juce::File& baseFile)
{
    const auto relative = relativePath.replaceCharacter ('\\', '/');
    const auto absolute = absolutePath.replaceCharacter ('\\', '/');
    const auto folder = baseFile.getParentDirectory();
    const auto haveBase = baseFile.exists();
    const auto relativeIsWindows = isWindowsAbsolutePath (relative);
    const auto absoluteIsWindows = isWindowsAbsolutePath (absolute);
    // The Windows test is needed as well: a network path starts with a slash and would pass for a
    // local absolute path on systems where those do too.
    const auto absoluteIsLocal = ! absoluteIsWindows && juce::File::isAbsolutePath (absolute);

    if (haveBase && relative.isNotEmpty() && ! relativeIsWindows)
    {
        if (const auto exact = baseFile.getSiblingFile (relative); exact.exists())
            return exact;

        if (const auto found = findIgnoringCase (folder, getPathComponents (relative)); found.existsAsFile())
            return found;
    }

    if (absoluteIsLocal)
    {
        if (const juce::File exact (absolute); exact.exists())
            return exact;

        // Walks from the root, so a folder whose case differs anywhere along the path is still
        // found.
        if (const auto found = findIgnoringCase (juce::File ("/"), getPathComponents (absolute)); found.existsAsFile())
            return found;
    }

    if (haveBase)
    {
        // The relative path goes first here too, as either field may hold a Windows path.
        for (const auto* windowsPath : { &relative, &absolute })
            if (isWindowsAbsolutePath (*windowsPath))
                if (const auto found = findWindowsPathBelow (folder, *windowsPath); found.existsAsFile())
                    return found;
    }

    // Nothing exists: keep the path that loading should report as missing.
    if (absoluteIsLocal)
        return juce::File (absolute);

    if (haveBase && relative.isNotEmpty() && ! relativeIsWindows)
        return baseFile.getSiblingFile (relative);

    if (haveBase && (relativeIsWindows || absoluteIsWindows))
    {
        // Only the file name is kept: D:/Lib/C4.wav is reported as C4.wav in the mapping's folder.
        // A single component, such as a bare drive, names no file and falls through.
        const auto components = getPathComponents (relativeIsWindows ? relative : absolute);

        if (components.size() > 1)
            return folder.getChildFile (components[components.size() - 1]);
    }

    // No usable path at all: the caller gets an empty file.
    return {};
}

} // namespace sampler2
