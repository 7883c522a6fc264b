#pragma once

#include "instrument/downloads/DownloadFiles.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace velmora::test
{
/** One entry of a hand-made zip. */
struct ZipEntrySpec
{
    juce::String name;
    juce::MemoryBlock data;
    bool isSymbolicLink = false;    // data is the link's target
    juce::int64 declaredSize = -1;  // the size the zip claims; the real one when negative
};

inline ZipEntrySpec zipEntry (const juce::String& name, const juce::String& text)
{
    return { name, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()) };
}

inline juce::uint32 crc32 (const juce::MemoryBlock& data)
{
    return downloads::updateCrc32 (0, data.getData(), data.getSize());
}

/** Writes a zip of stored (uncompressed) entries, with Unix modes so that links are links:
    what an archiver would make, and what it would not (names leaving the folder, false sizes). */
inline bool writeZip (const juce::File& file, const std::vector<ZipEntrySpec>& entries)
{
    juce::MemoryOutputStream out, directory;

    for (const auto& entry : entries)
    {
        const auto offset = static_cast<juce::uint32> (out.getPosition());
        const auto crc = crc32 (entry.data);
        const auto size = static_cast<juce::uint32> (entry.data.getSize());
        const auto declared = entry.declaredSize >= 0 ? static_cast<juce::uint32> (entry.declaredSize) : size;
        const auto name = entry.name.toRawUTF8();
        const auto nameLength = static_cast<short> (entry.name.getNumBytesAsUTF8());
        const auto mode = entry.isSymbolicLink ? 0120777u : (entry.name.endsWithChar ('/') ? 040755u : 0100644u);

        out.writeInt (0x04034b50);
        out.writeShort (20);
        out.writeShort (0x0800);            // UTF-8 names
        out.writeShort (0);                 // stored
        out.writeShort (0);
        out.writeShort (0x21);
        out.writeInt (static_cast<int> (crc));
        out.writeInt (static_cast<int> (size));
        out.writeInt (static_cast<int> (declared));
        out.writeShort (nameLength);
        out.writeShort (0);
        out.write (name, static_cast<size_t> (nameLength));
        out.write (entry.data.getData(), entry.data.getSize());

        directory.writeInt (0x02014b50);
        directory.writeShort (0x0314);      // made on Unix, so the mode counts
        directory.writeShort (20);
        directory.writeShort (0x0800);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0x21);
        directory.writeInt (static_cast<int> (crc));
        directory.writeInt (static_cast<int> (size));
        directory.writeInt (static_cast<int> (declared));
        directory.writeShort (nameLength);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeInt (static_cast<int> (mode << 16));
        directory.writeInt (static_cast<int> (offset));
        directory.write (name, static_cast<size_t> (nameLength));
    }

    const auto directoryOffset = static_cast<int> (out.getPosition());
    out << directory.getMemoryBlock();
    out.writeInt (0x06054b50);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort (static_cast<short> (entries.size()));
    out.writeShort (static_cast<short> (entries.size()));
    out.writeInt (static_cast<int> (directory.getDataSize()));
    out.writeInt (directoryOffset);
    out.writeShort (0);

    return file.replaceWithData (out.getData(), out.getDataSize());
}

/** A zip of every file below a folder, under a top folder of this name. */
inline bool writeZipOfFolder (const juce::File& zip, const juce::File& folder, const juce::String& topFolder)
{
    std::vector<ZipEntrySpec> entries;

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, true))
    {
        ZipEntrySpec entry;
        entry.name = topFolder + "/" + file.getRelativePathFrom (folder);
        file.loadFileAsData (entry.data);
        entries.push_back (std::move (entry));
    }

    return writeZip (zip, entries);
}

/** Every name below a folder, hidden ones included and links not followed, sorted, without the
    given ones. */
inline juce::StringArray getNamesBelow (const juce::File& folder, const juce::StringArray& except = {})
{
    juce::StringArray names;

    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
        if (const auto name = f.getRelativePathFrom (folder); ! except.contains (name))
            names.add (name);

    names.sort (false);
    return names;
}

} // namespace velmora::test
