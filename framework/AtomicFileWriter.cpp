#include "framework/AtomicFileWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora
{
namespace
{
/** fsync of a path opened read-only: enough for the file's data or a folder's entries. */
bool syncPath (const juce::File& path, int flags)
{
    const auto fd = ::open (path.getFullPathName().toRawUTF8(), flags | O_CLOEXEC);

    if (fd < 0)
        return false;

    const auto synced = ::fsync (fd) == 0;
    return ::close (fd) == 0 && synced;
}

/** The target's name, cut to whole characters where the temporary name would pass the
    system's 255 bytes: the random part and ".tmp" add 22. */
juce::String getTemporaryStem (const juce::File& target)
{
    constexpr size_t maxBytes = 255 - 22;
    auto name = target.getFileName();

    if (name.getNumBytesAsUTF8() <= maxBytes)
        return name;

    auto end = name.getCharPointer();

    for (auto next = end; ! next.isEmpty(); ++next)
    {
        if (static_cast<size_t> (next.getAddress() - name.getCharPointer().getAddress()) + juce::CharPointer_UTF8::getBytesRequiredFor (*next) > maxBytes)
            break;

        end = next + 1;
    }

    return juce::String (name.getCharPointer(), end);
}

juce::File createTemporarySibling (const juce::File& target)
{
    const auto folder = target.getParentDirectory();
    const auto stem = getTemporaryStem (target);

    if (! folder.createDirectory())
        return {};

    // A generator per call: the shared one is not safe across threads.
    juce::Random random;

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto candidate = folder.getChildFile ("." + stem + "." + juce::String::toHexString (random.nextInt64()) + ".tmp");
        const auto fd = ::open (candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                AtomicFileWriter::defaultMode);

        if (fd >= 0)
        {
            ::close (fd);
            return candidate;
        }

        if (errno != EEXIST)
            return {};
    }

    return {};
}
} // namespace

AtomicFileWriter::AtomicFileWriter (juce::File targetFile)
    : target (std::move (targetFile)),
      temporary (createTemporarySibling (target))
{
}

AtomicFileWriter::~AtomicFileWriter()
{
    if (! committed && isOpen())
        temporary.deleteFile();
}

std::unique_ptr<juce::FileOutputStream> AtomicFileWriter::createOutputStream (size_t bufferSize) const
{
    if (! isOpen())
        return {};

    auto stream = std::make_unique<juce::FileOutputStream> (temporary, bufferSize);

    if (stream->failedToOpen())
        return {};

    return stream;
}

bool AtomicFileWriter::commit()
{
    if (! isOpen() || committed)
        return false;

    const auto from = temporary.getFullPathName().toRawUTF8();

    if (! syncPath (temporary, O_RDONLY))
        return false;

    // A replaced file keeps who may read it; a new one gets the usual mode.
    struct stat existing {};

    if (::stat (target.getFullPathName().toRawUTF8(), &existing) == 0 && S_ISREG (existing.st_mode))
        ::chmod (from, existing.st_mode & 07777);

    if (::rename (from, target.getFullPathName().toRawUTF8()) != 0)
        return false;

    committed = true;

    // The rename itself reaches the disk with the folder; failing that, the file is still whole.
    syncPath (target.getParentDirectory(), O_RDONLY | O_DIRECTORY);
    return true;
}

template <typename WriteFunction>
bool AtomicFileWriter::writeThrough (WriteFunction&& write)
{
    {
        const auto stream = createOutputStream();

        // flush() also reports a write that failed on the way (a full disk).
        if (stream == nullptr || ! write (*stream))
            return false;

        stream->flush();

        if (stream->getStatus().failed())
            return false;
    }

    return commit();
}

bool AtomicFileWriter::writeAndCommit (const void* data, size_t size)
{
    return writeThrough ([&] (juce::OutputStream& out) { return size == 0 || out.write (data, size); });
}

bool AtomicFileWriter::writeAndCommit (const juce::String& text, const char* lineEndings)
{
    return writeThrough ([&] (juce::OutputStream& out) { return out.writeText (text, false, false, lineEndings); });
}

//==============================================================================
bool writeFileAtomically (const juce::File& target, const void* data, size_t size)
{
    return AtomicFileWriter (target).writeAndCommit (data, size);
}

bool writeFileAtomically (const juce::File& target, const juce::String& text, const char* lineEndings)
{
    return AtomicFileWriter (target).writeAndCommit (text, lineEndings);
}

} // namespace velmora
