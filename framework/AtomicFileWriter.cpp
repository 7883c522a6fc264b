#include "framework/AtomicFileWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora
{
namespace detail
{
/** What the streams of a writer tell it: they may outlive it, and run on another thread. */
struct AtomicWriteState
{
    std::atomic<bool> writeFailed { false };
    std::atomic<int> firstError { 0 };   // errno of the first step of a stream that failed

    void recordError (int error) noexcept
    {
        auto none = 0;
        firstError.compare_exchange_strong (none, error != 0 ? error : EIO);
    }
};
} // namespace detail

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

juce::String describeError (int error)
{
    return juce::String (std::strerror (error));
}

/** The reason is set when no file could be made. */
juce::File createTemporarySibling (const juce::File& target, juce::String& failureReason)
{
    const auto folder = target.getParentDirectory();
    const auto stem = getTemporaryStem (target);

    if (const auto created = folder.createDirectory(); created.failed())
    {
        failureReason = created.getErrorMessage();
        return {};
    }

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
        {
            failureReason = describeError (errno);
            return {};
        }
    }

    failureReason = describeError (EEXIST);
    return {};
}

/** A buffered stream onto a descriptor that counts a write the disk took only in part as failed.
    JUCE's FileOutputStream drops the result of the write that empties its buffer, so a file cut
    short by a full disk looked whole. A failure is also kept in the flag the writer checks before
    it commits, since the last buffer is written when the stream is deleted, where nobody asks. */
class CheckedFileOutputStream final : public juce::OutputStream
{
public:
    CheckedFileOutputStream (int fileDescriptor, juce::int64 start, size_t bufferSize,
                             std::shared_ptr<detail::AtomicWriteState> writerState)
        : fd (fileDescriptor),
          position (start),
          buffer (std::max<size_t> (bufferSize, 16)),
          state (std::move (writerState))
    {
    }

    ~CheckedFileOutputStream() override
    {
        flushBuffer();

        if (::close (fd) != 0)
            fail (errno);
    }

    void flush() override
    {
        flushBuffer();
    }

    juce::int64 getPosition() override
    {
        return position;
    }

    bool setPosition (juce::int64 newPosition) override
    {
        if (newPosition == position)
            return true;

        if (! flushBuffer())
            return false;

        // An audio writer seeks back to complete its header: a seek that fails leaves it wrong.
        if (::lseek (fd, static_cast<off_t> (newPosition), SEEK_SET) != static_cast<off_t> (newPosition))
            return fail (errno);

        position = newPosition;
        return true;
    }

    bool write (const void* data, size_t size) override
    {
        if (state->writeFailed.load())
            return false;

        if (size == 0)
            return true;

        if (used + size > buffer.size() && ! flushBuffer())
            return false;

        if (size >= buffer.size())
        {
            if (! writeAll (data, size))
                return false;
        }
        else
        {
            std::memcpy (buffer.data() + used, data, size);
            used += size;
        }

        position += static_cast<juce::int64> (size);
        return true;
    }

private:
    bool flushBuffer()
    {
        const auto ok = used == 0 || writeAll (buffer.data(), used);
        used = 0;
        return ok;
    }

    /** Goes on after a partial write: only the next one tells why the rest was refused. */
    bool writeAll (const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);

        while (size > 0)
        {
            const auto written = ::write (fd, bytes, size);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
                return fail (written < 0 ? errno : EIO);

            bytes += written;
            size -= static_cast<size_t> (written);
        }

        return true;
    }

    bool fail (int error)
    {
        state->recordError (error);
        state->writeFailed.store (true);
        return false;
    }

    const int fd;
    juce::int64 position;
    std::vector<char> buffer;
    size_t used = 0;
    std::shared_ptr<detail::AtomicWriteState> state;
};
} // namespace

AtomicFileWriter::AtomicFileWriter (juce::File targetFile)
    : target (std::move (targetFile)),
      temporary (createTemporarySibling (target, failureReason)),
      streamState (std::make_shared<detail::AtomicWriteState>())
{
}

AtomicFileWriter::~AtomicFileWriter()
{
    if (! committed && isOpen())
        temporary.deleteFile();
}

std::unique_ptr<juce::OutputStream> AtomicFileWriter::createOutputStream (size_t bufferSize) const
{
    if (! isOpen())
        return {};

    const auto fd = ::open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);

    if (fd < 0)
    {
        streamState->recordError (errno);
        return {};
    }

    const auto end = ::lseek (fd, 0, SEEK_END);

    if (end < 0)
    {
        streamState->recordError (errno);
        ::close (fd);
        return {};
    }

    return std::make_unique<CheckedFileOutputStream> (fd, static_cast<juce::int64> (end), bufferSize, streamState);
}

bool AtomicFileWriter::commit()
{
    if (! isOpen() || committed)
        return false;

    const auto from = temporary.getFullPathName().toRawUTF8();

    // A file that missed any write is never committed: it would pass for the whole one.
    if (streamState->writeFailed.load())
    {
        temporary.deleteFile();
        return false;
    }

    if (! syncPath (temporary, O_RDONLY))
    {
        failureReason = describeError (errno);
        temporary.deleteFile();
        return false;
    }

    // A replaced file keeps who may read it; a new one gets the usual mode.
    struct stat existing {};

    if (::stat (target.getFullPathName().toRawUTF8(), &existing) == 0 && S_ISREG (existing.st_mode))
        ::chmod (from, existing.st_mode & 07777);

    if (::rename (from, target.getFullPathName().toRawUTF8()) != 0)
    {
        failureReason = describeError (errno);
        temporary.deleteFile();
        return false;
    }

    committed = true;

    // The rename itself reaches the disk with the folder; failing that, the file is still whole.
    syncPath (target.getParentDirectory(), O_RDONLY | O_DIRECTORY);
    return true;
}

juce::String AtomicFileWriter::getFailureReason() const
{
    if (failureReason.isNotEmpty())
        return failureReason;

    if (const auto error = streamState->firstError.load(); error != 0)
        return describeError (error);

    return {};
}

template <typename WriteFunction>
bool AtomicFileWriter::writeThrough (WriteFunction&& write)
{
    {
        const auto stream = createOutputStream();

        if (stream == nullptr || ! write (*stream))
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
