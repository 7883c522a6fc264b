/*
 * Installs a zip pack in three passes over one plan. The first classifies every entry and can
 * refuse the pack before anything is written. The second unpacks the planned files into a
 * temporary folder beside the zip, checking sizes and, where known, checksums. The third moves
 * them into the target folder under their bare names. Once the temporary folder exists, every
 * return goes through finish, which deletes it; the helpers report trouble as text, with empty
 * text meaning success.
 */
#include "instrument/downloads/PackExtractor.h"

#include "instrument/downloads/DownloadFiles.h"

#include "framework/Utilities.h"

#include <optional>
#include <set>

namespace
{
// Decides an entry's fate in extract: files are planned, links are reported as skipped, ignored
// entries leave no trace, and the last two kinds refuse the whole pack.
enum class EntryKind
{
    file,
    ignored,    // folders and the archiver's resource forks
    link,
    unsafe,
    malformed   // a name that is not UTF-8
};

struct PlannedEntry
{
    int index = 0;
    juce::String path;      // relative, "/"-separated, without empty or "." steps
    juce::int64 size = 0;
    // When empty, only the size of the unpacked entry is checked.
    std::optional<juce::uint32> crc;    // as the pack's directory lists it
};

/** Each entry's CRC-32 from the pack's central directory, in the order JUCE lists the entries;
    empty where the directory is not read the way JUCE reads it, or lists another count. JUCE
    itself never checks them. */
std::vector<juce::uint32> readDirectoryCrcs (const juce::File& zipFile, int numEntries)
{
    juce::FileInputStream in (zipFile);

    if (in.failedToOpen())
        return {};

    const auto fileSize = in.getTotalLength();
    // The zip format ends with a 22-byte record and a comment of up to 65535 bytes, so the record
    // starts within this tail. A smaller file is read whole.
    const auto tailSize = static_cast<int> (std::min<juce::int64> (fileSize, 65535 + 22));
    juce::MemoryBlock tail (static_cast<size_t> (tailSize));

    if (! in.setPosition (fileSize - tailSize) || in.read (tail.getData(), tailSize) != tailSize)
        return {};

    const auto* bytes = static_cast<const char*> (tail.getData());

    // Searches backwards, so the match nearest the end of the file is used. With fewer than 22
    // bytes, end starts negative and the loop is skipped.
    for (auto end = tailSize - 22; end >= 0; --end)
    {
        if (juce::ByteOrder::littleEndianInt (bytes + end) != 0x06054b50)
            continue;

        const auto count = static_cast<int> (juce::ByteOrder::littleEndianShort (bytes + end + 10));
        const auto directorySize = static_cast<juce::int64> (juce::ByteOrder::littleEndianInt (bytes + end + 12));
        const auto directoryOffset = static_cast<juce::int64> (juce::ByteOrder::littleEndianInt (bytes + end + 16));

        // extract indexes the result by entry number, so the count must match exactly. The limit
        // of 64 MiB bounds the allocation below, and the sum is made in 64 bits, so it cannot
        // wrap.
        if (count != numEntries || directoryOffset + directorySize > fileSize || directorySize > (juce::int64 { 1 } << 26))
            return {};

        juce::MemoryBlock directory (static_cast<size_t> (directorySize));

        if (! in.setPosition (directoryOffset) || in.read (directory.getData(), static_cast<int> (directorySize)) != static_cast<int> (directorySize))
            return {};

        std::vector<juce::uint32> crcs;
        const auto* d = static_cast<const char*> (directory.getData());
        size_t pos = 0;

        for (int i = 0; i < count; ++i)
        {
            // The fixed 46 bytes of a record must fit before its fields are read. A bad record
            // discards the whole list, so a partial one is never returned.
            if (pos + 46 > directory.getSize() || juce::ByteOrder::littleEndianInt (d + pos) != 0x02014b50)
                return {};

            crcs.push_back (juce::ByteOrder::littleEndianInt (d + pos + 16));
            // Steps over the fixed part and the name, extra field and comment, whose lengths it
            // holds. A 10-byte name with neither of the others advances pos by 56.
            pos += 46u + juce::ByteOrder::littleEndianShort (d + pos + 28) + juce::ByteOrder::littleEndianShort (d + pos + 30)
                   + juce::ByteOrder::littleEndianShort (d + pos + 32);
        }

        return crcs;
    }

    return {};
}

// relativePath is set only for files and links; for the other kinds it stays as the caller passed
// it.
EntryKind classify (const juce::ZipFile::ZipEntry& entry, juce::String& relativePath)
{
    // JUCE keeps a name's bytes as the pack gives them; a malformed one must not be stepped through.
    if (findMalformedUTF8 (entry.filename.toRawUTF8()) != std::string_view::npos)
        return EntryKind::malformed;

    // Backslashes count as separators too, so the checks below see every step whichever kind the
    // archiver wrote.
    const auto name = entry.filename.replaceCharacter ('\\', '/');

    if (name.isEmpty() || name.endsWithChar ('/'))
        return EntryKind::ignored;

    if (name.startsWithChar ('/') || name.length() > PackExtractor::maxEntryPathLength || entry.uncompressedSize < 0)
        return EntryKind::unsafe;

    juce::StringArray steps;
    steps.addTokens (name, "/", {});
    // With empty and "." steps gone, "./a//b.wav" becomes "a/b.wav".
    steps.removeEmptyStrings();
    steps.removeString (".");

    // A step of dots only is one JUCE's folder listing skips (so it would stay behind, uninstalled),
    // and a first step starting with "~" is a home folder to juce::File.
    for (const auto& step : steps)
        if (step.containsOnly ("."))
            return EntryKind::unsafe;

    if (! steps.isEmpty() && steps[0].startsWithChar ('~'))
        return EntryKind::unsafe;

    // Comes after the path checks, so an unsafe path under "__MACOSX" still refuses the pack.
    if (steps.isEmpty() || steps[0] == "__MACOSX")
        return EntryKind::ignored;

    relativePath = steps.joinIntoString ("/");
    return entry.isSymbolicLink ? EntryKind::link : EntryKind::file;
}

juce::String unpackEntry (juce::ZipFile& zip, const PlannedEntry& entry, const juce::File& target,
                          const std::function<bool()>& shouldStop)
{
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (entry.index));

    if (in == nullptr)
        return "cannot read " + entry.path + " from the pack";

    // FileOutputStream appends to an existing file, so a path the pack lists twice must be deleted
    // first for the later contents to stand alone.
    if (! target.getParentDirectory().createDirectory() || ! target.deleteFile())
        return "cannot unpack " + entry.path;

    juce::FileOutputStream out (target);

    if (out.failedToOpen())
        return "cannot unpack " + entry.path;

    juce::HeapBlock<char> buffer (65536);
    juce::int64 written = 0;
    juce::uint32 crc = 0;

    for (;;)
    {
        // The caller asks shouldStop again before it looks at this text, so it is not reported as
        // an error.
        if (shouldStop())
            return "stopped";

        const auto count = in->read (buffer.get(), 65536);

        // A read error ends the loop just as the end of the data does; the size comparison after
        // the loop tells them apart.
        if (count <= 0)
            break;

        // Declared sizes decided the free-space check: a pack may not grow past them.
        written += count;

        // Checked before writing: for a declared 100000 bytes, a second full chunk makes 131072
        // and is never written.
        if (written > entry.size)
            return entry.path + " is larger than the pack declares";

        if (! out.write (buffer.get(), static_cast<size_t> (count)))
            return "cannot write " + entry.path;

        crc = downloads::updateCrc32 (crc, buffer.get(), static_cast<size_t> (count));
    }

    // The stream buffers its writes, so a full disk may only show once they are flushed.
    out.flush();

    if (out.getStatus().failed())
        return "cannot write " + entry.path;

    if (written != entry.size || (entry.crc.has_value() && crc != *entry.crc))
        return entry.path + " is damaged in the pack";

    return {};
}
} // namespace

//==============================================================================
PackExtractor::PackExtractor (Options optionsToUse) : options (std::move (optionsToUse)) {}

PackExtractor::Result PackExtractor::extract (const juce::File& zipFile, const juce::File& folder,
                                              const std::function<void (float)>& progress,
                                              const std::function<bool()>& shouldStop) const
{
    Result result;
    juce::ZipFile zip (zipFile);

    if (zip.getNumEntries() == 0)
    {
        // The outcome starts as failed, so early returns need only set the error.
        result.error = "not a zip pack, or an empty one";
        return result;
    }

    std::vector<PlannedEntry> plan;
    juce::int64 total = 0;
    const auto crcs = readDirectoryCrcs (zipFile, zip.getNumEntries());

    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto& entry = *zip.getEntry (i);
        juce::String path;

        switch (classify (entry, path))
        {
            case EntryKind::ignored:
                break;

            case EntryKind::link:
                // Only the bare name is reported, and once, even if several folders hold a link of
                // that name.
                result.skippedFiles.addIfNotAlreadyThere (path.fromLastOccurrenceOf ("/", false, false));
                break;

            case EntryKind::unsafe:
                result.error = "the pack holds an unsafe path: " + entry.filename.substring (0, 200);
                return result;

            case EntryKind::malformed:
                result.error = "the pack holds a name that is not UTF-8 (entry " + juce::String (i + 1) + ")";
                return result;

            case EntryKind::file:
                // A list that is not empty has one checksum per entry, so index i is in range,
                // counting ignored entries too.
                plan.push_back ({ i, path, entry.uncompressedSize,
                                  crcs.empty() ? std::nullopt : std::optional<juce::uint32> (crcs[static_cast<size_t> (i)]) });
                total += entry.uncompressedSize;
                break;
        }
    }

    // A pack that would fill the volume exactly is refused as well.
    if (total >= options.getFreeSpace (folder))
    {
        result.outcome = Outcome::noFreeSpace;
        result.error = "the pack needs " + juce::File::descriptionOfSizeInBytes (total) + " of free space";
        return result;
    }

    const auto unpackFolder = downloads::createUniqueSibling (zipFile, ".unpack", true);

    if (unpackFolder == juce::File())
    {
        result.error = "cannot create a folder beside " + zipFile.getFileName();
        return result;
    }

    const auto finish = [&] (Outcome outcome, juce::String error)
    {
        unpackFolder.deleteRecursively();
        result.outcome = outcome;
        result.error = std::move (error);
        return result;
    };

    for (size_t j = 0; j < plan.size(); ++j)
    {
        // The suffix follows the full name, so "a/b.wav" is unpacked as "a/b.wav.unpacking" and
        // keeps its real extension for the sorting below.
        const auto error = unpackEntry (zip, plan[j], unpackFolder.getChildFile (plan[j].path + unpackingSuffix), shouldStop);

        // Asked before the error is examined, so an entry broken off by a stop counts as stopped,
        // not failed.
        if (shouldStop())
            return finish (Outcome::stopped, {});

        if (error.isNotEmpty())
            return finish (Outcome::failed, error);

        // j counts from 0, so with four entries the reports are 0.25, 0.5, 0.75 and 1.
        if (progress)
            progress (static_cast<float> (j + 1) / static_cast<float> (plan.size()));
    }

    // Flatten in the pack's order, the library's own files last.
    juce::Array<juce::File> unpacked;

    for (const auto& entry : plan)
        unpacked.add (unpackFolder.getChildFile (entry.path + unpackingSuffix));

    const auto isLast = [this] (const juce::File& file)
    {
        // Removing the suffix first exposes the real extension: "x.wav.unpacking" gives ".wav".
        // The listed extensions need their leading dot; case is ignored.
        return options.lastExtensions.contains (file.withFileExtension ({}).getFileExtension(), true);
    };

    // Stability matters: files of the same name share an extension and so a group, where pack
    // order decides which one wins.
    std::stable_sort (unpacked.begin(), unpacked.end(), [&] (const juce::File& a, const juce::File& b) { return ! isLast (a) && isLast (b); });

    // Names this run has put in the folder. It separates files that may be replaced from those
    // that were there before.
    std::set<juce::String> brought;

    for (const auto& file : unpacked)
    {
        // An entry the pack lists twice was unpacked once, with its later contents.
        if (! file.existsAsFile())
            continue;

        const auto name = file.getFileName().dropLastCharacters (juce::String (unpackingSuffix).length());
        const auto destination = getFileInFolder (folder, name);

        // Two entries of one name in different folders: the later one wins, as in the pack.
        if (brought.count (name) > 0)
        {
            // moveFileTo replaces an existing file, which is allowed here because this run put it
            // there.
            if (! file.moveFileTo (destination))
                return finish (Outcome::failed, "cannot install " + name);

            continue;
        }

        // A name enters brought only after a real move. If it was taken beforehand, a second entry
        // of that name is also skipped and reported once.
        switch (downloads::moveWithoutReplacing (file, destination))
        {
            case downloads::MoveResult::moved:              brought.insert (name); break;
            case downloads::MoveResult::destinationExists:  result.skippedFiles.addIfNotAlreadyThere (name); break;
            case downloads::MoveResult::failed:             return finish (Outcome::failed, "cannot install " + name);
        }
    }

    // Skipped names do not make the outcome a failure; their unpacked copies are deleted with the
    // temporary folder.
    return finish (Outcome::complete, {});
}
