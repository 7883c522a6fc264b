#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace velmora
{
namespace detail { struct AtomicWriteState; }

/**
    Replaces a file so that a crash at any moment leaves either the previous file or the complete
    new one, never a part of either: the new contents go to a hidden temporary file beside the
    target, reach the disk, and are then renamed over the target.

    The temporary file is named "." + target name (cut where it would be too long) + a random part + ".tmp", so folder scans that
    look for the target's extension never list it. One that a crash left behind is only litter.
    Any thread except RT.
*/
class AtomicFileWriter
{
public:
    /** Creates the temporary file beside the target (and the target's folder when missing).
        isOpen() tells whether that worked. */
    explicit AtomicFileWriter (juce::File target);

    /** Deletes the temporary file unless commit() moved it into place. */
    ~AtomicFileWriter();

    bool isOpen() const noexcept                        { return temporary != juce::File(); }

    const juce::File& getTarget() const noexcept        { return target; }
    const juce::File& getTemporaryFile() const noexcept { return temporary; }

    /** A stream onto the end of the temporary file, for writers that take one (an audio writer
        takes ownership of it). A write that the disk took only in part, or not at all, returns
        false and makes commit() fail, also when it happened while the stream flushed its buffer
        on the way out. Every stream must be gone before commit(). Null when not open. */
    std::unique_ptr<juce::OutputStream> createOutputStream (size_t bufferSize = 16384) const;

    /** Flushes the temporary file to disk, gives it the target's permissions, renames it over
        the target and flushes the folder. False when any step or any write of a stream failed;
        the target is then as it was and the temporary file is gone. */
    bool commit();

    /** Writes the whole new contents to the temporary file and commits: bytes as they are, or
        text as UTF-8 with every line break written as lineEndings (as juce::OutputStream::writeText
        does). */
    bool writeAndCommit (const void* data, size_t size);
    bool writeAndCommit (const juce::String& text, const char* lineEndings);

    /** Why the temporary file could not be made, written or moved into place, in the system's
        words ("Permission denied", "No space left on device"); empty while nothing failed. */
    juce::String getFailureReason() const;

    /** The permissions new files get when no target exists yet. */
    static constexpr int defaultMode = 0644;

private:
    template <typename WriteFunction>
    bool writeThrough (WriteFunction&& write);

    juce::String failureReason;   // of the writer's own steps
    juce::File target, temporary;
    bool committed = false;

    /** Shared with the streams, which may outlive the writer. */
    std::shared_ptr<detail::AtomicWriteState> streamState;

    JUCE_DECLARE_NON_COPYABLE (AtomicFileWriter)
};

/** Replaces the target with these bytes, or this text, through an AtomicFileWriter; nothing
    gives an empty file. False when the target could not be replaced; it is then as it was.
    Any thread except RT. */
bool writeFileAtomically (const juce::File& target, const void* data, size_t size);
bool writeFileAtomically (const juce::File& target, const juce::String& text, const char* lineEndings);

} // namespace velmora
