#pragma once

#include <juce_core/juce_core.h>

#include <functional>

//==============================================================================
/**
    Unpacks a downloaded zip pack into a folder, flat: every file of the pack lands directly in
    the folder under its own name, whatever folders the pack holds it in.

    The pack is first unpacked into a fresh hidden folder beside the files, with names the
    mapping library does not read, and only a complete and checked unpacking is moved into
    place. Links in the pack are skipped, an entry whose path would leave that folder refuses
    the whole pack, and an entry that yields more or fewer bytes than the pack declares fails
    it. A file already in the folder that this unpacking did not bring is never replaced: its
    name is reported as skipped instead.
*/
class PackExtractor
{
public:
    struct Options
    {
        /** Free bytes on the volume of a folder. */
        std::function<juce::int64 (const juce::File&)> getFreeSpace = [] (const juce::File& f) { return f.getBytesFreeOnVolume(); };

        /** Files with these extensions are moved into place after all others, so a reader that
            sees one finds the files it refers to. */
        juce::StringArray lastExtensions;
    };

    enum class Outcome
    {
        complete,
        noFreeSpace,
        failed,
        stopped
    };

    struct Result
    {
        Outcome outcome = Outcome::failed;
        juce::String error;
        juce::StringArray skippedFiles;     // names not installed: links, and names already taken
    };

    explicit PackExtractor (Options options);

    /** Unpacks the zip into the folder. progress receives 0..1 as entries are unpacked;
        shouldStop is asked between entries and chunks. Leaves nothing behind but the installed
        files; the zip itself is not touched. Any thread but RT. */
    Result extract (const juce::File& zip, const juce::File& folder,
                    const std::function<void (float)>& progress, const std::function<bool()>& shouldStop) const;

    /** Entry paths longer than this are refused. */
    static constexpr int maxEntryPathLength = 1024;

    /** The ending of a file still being unpacked. */
    static constexpr const char* unpackingSuffix = ".unpacking";

private:
    Options options;
};
