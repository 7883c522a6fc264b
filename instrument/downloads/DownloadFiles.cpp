/*
 * Creates, moves, checks and checksums files on Linux for callers that must not overwrite what
 * they did not create. Where the file system allows it, moving and creating let the kernel decide
 * whether a name is taken, instead of looking first and acting later. The functions share no state
 * and report failure through their return values.
 */
#include "instrument/downloads/DownloadFiles.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace downloads
{
MoveResult moveWithoutReplacing (const juce::File& source, const juce::File& destination)
{
    const auto from = source.getFullPathName().toRawUTF8();
    const auto to = destination.getFullPathName().toRawUTF8();

    if (::renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return MoveResult::moved;

    if (errno == EEXIST)
        return MoveResult::destinationExists;

    // These three errors say that the kernel or file system lacks the flag, so a fallback is worth
    // trying. Others, such as a missing folder or a rename across file systems, end the move.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return MoveResult::failed;

    // A file system without the no-replace rename: a hard link fails on an existing name too.
    if (! source.isDirectory())
    {
        // The second name is made before the first goes, so the content is reachable throughout.
        if (::link (from, to) == 0)
            return ::unlink (from) == 0 ? MoveResult::moved : MoveResult::failed;

        if (errno == EEXIST)
            return MoveResult::destinationExists;
    }

    // Neither is offered (some removable-media file systems): check, then rename.
    if (destination.exists() || destination.isSymbolicLink())
        return MoveResult::destinationExists;

    return ::rename (from, to) == 0 ? MoveResult::moved : MoveResult::failed;
}

juce::File createUniqueSibling (const juce::File& nextTo, const juce::String& suffix, bool asFolder)
{
    const auto folder = nextTo.getParentDirectory();
    juce::Random random;    // the shared system one is not safe across threads

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        // For Pack.zip and the suffix .part this gives a hidden name like .Pack.zip.3f9c.part,
        // with up to 16 hex digits.
        const auto name = "." + nextTo.getFileName() + "." + juce::String::toHexString (random.nextInt64()) + suffix;
        const auto candidate = folder.getChildFile (name);
        const auto path = candidate.getFullPathName().toRawUTF8();

        if (asFolder)
        {
            if (::mkdir (path, 0755) == 0)
                return candidate;
        }
        else if (const auto fd = ::open (path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); fd >= 0)
        {
            ::close (fd);
            return candidate;
        }

        // Only a name collision is worth another random name; a missing folder or denied access
        // would fail 100 times alike.
        if (errno != EEXIST)
            return {};
    }

    return {};
}

// With the folder /music and a link /music/ext to /other, the path /music/ext/a/b.wav splits into
// the existing /music/ext and the rest a/b.wav. It resolves to /other/a/b.wav, which is
// ../other/a/b.wav seen from /music, so the answer is false.
bool isInsideFolder (const juce::File& path, const juce::File& folder)
{
    std::error_code error;
    const auto root = fs::canonical (folder.getFullPathName().toStdString(), error);

    if (error)
        return false;

    // Resolve the longest part of the path that exists; what follows must be plain names.
    fs::path existing (path.getFullPathName().toStdString());
    fs::path rest;

    // symlink_status does not follow links, so a dangling link counts as existing; canonical then
    // fails on it and the path is refused.
    while (! existing.empty() && ! fs::exists (fs::symlink_status (existing, error)))
    {
        rest = existing.filename() / rest;

        if (existing == existing.parent_path())
            return false;

        existing = existing.parent_path();
    }

    for (const auto& step : rest)
        if (step == "." || step == "..")
            return false;

    const auto real = fs::canonical (existing, error);

    if (error)
        return false;

    const auto resolved = (real / rest).lexically_normal();
    const auto relative = resolved.lexically_relative (root);

    // Whole path steps are compared, so /music2 is not inside /music; the folder itself, with the
    // relative path ".", is not inside either.
    return ! relative.empty() && relative != "." && *relative.begin() != "..";
}

std::optional<juce::String> computeMD5 (const juce::File& file, const std::function<bool()>& shouldStop)
{
    const std::unique_ptr<EVP_MD_CTX, decltype (&EVP_MD_CTX_free)> context (EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const std::unique_ptr<std::FILE, decltype (&std::fclose)> input (std::fopen (file.getFullPathName().toRawUTF8(), "rb"), &std::fclose);

    if (context == nullptr || input == nullptr || EVP_DigestInit_ex (context.get(), EVP_md5(), nullptr) != 1)
        return std::nullopt;

    juce::HeapBlock<char> buffer (131072);

    for (;;)
    {
        if (shouldStop())
            return std::nullopt;

        const auto count = std::fread (buffer.get(), 1, 131072, input.get());

        if (count > 0 && EVP_DigestUpdate (context.get(), buffer.get(), count) != 1)
            return std::nullopt;

        // A short read means the end or an error. 300000 bytes come as 131072, 131072 and 37856;
        // an exact multiple of the buffer ends with a read of 0.
        if (count < 131072)
        {
            if (std::ferror (input.get()))
                return std::nullopt;

            break;
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (EVP_DigestFinal_ex (context.get(), digest, &length) != 1)
        return std::nullopt;

    return juce::String::toHexString (digest, static_cast<int> (length), 0).toLowerCase();
}

juce::uint32 updateCrc32 (juce::uint32 crc, const void* data, size_t size) noexcept
{
    static const auto table = []
    {
        std::array<juce::uint32, 256> t {};

        for (juce::uint32 i = 0; i < 256; ++i)
        {
            auto c = i;

            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;

            t[i] = c;
        }

        return t;
    }();

    // Undoes the inversion of the previous call's result, so data fed in pieces gives the same
    // value as in one go. With size 0 crc comes back unchanged.
    crc = ~crc;

    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<const juce::uint8*> (data)[i]) & 0xff] ^ (crc >> 8);

    return ~crc;
}

} // namespace downloads
