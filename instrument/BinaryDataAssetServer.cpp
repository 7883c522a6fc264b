#include "instrument/BinaryDataAssetServer.h"

#include "ResourceNaming.h"
#include "framework/Resources.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmora
{
namespace
{
namespace fs = std::filesystem;

constexpr std::string_view folderPrefix = "/$RES/";

std::string_view getExtension (std::string_view fileName)
{
    const auto dot = fileName.rfind ('.');
    return dot == std::string_view::npos ? fileName : fileName.substr (dot + 1);
}

std::string removeEveryOccurrence (std::string_view text, std::string_view part)
{
    std::string result;

    for (std::size_t start = 0;;)
    {
        const auto found = text.find (part, start);
        result.append (text.substr (start, found == std::string_view::npos ? found : found - start));

        if (found == std::string_view::npos)
            return result;

        start = found + part.size();
    }
}

/** The path without empty, "." and ".." segments, or nothing when it is absolute, names no
    file, holds a zero byte (which the system calls would end the name at) or climbs above its
    start. */
std::optional<fs::path> normaliseRelativePath (std::string_view text)
{
    if (text.empty() || text.front() == '/' || text.find ('\0') != std::string_view::npos)
        return std::nullopt;

    std::vector<std::string_view> segments;

    while (! text.empty())
    {
        const auto slash = text.find ('/');
        const auto segment = text.substr (0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr (slash + 1);

        if (segment.empty() || segment == ".")
            continue;

        if (segment == "..")
        {
            if (segments.empty())
                return std::nullopt;

            segments.pop_back();
            continue;
        }

        segments.push_back (segment);
    }

    if (segments.empty())
        return std::nullopt;

    fs::path result;

    for (const auto segment : segments)
        result /= fs::path (segment);

    return result;
}

/** Both paths canonical; true when file lies below folder. */
bool isInside (const fs::path& file, const fs::path& folder)
{
    const auto [folderEnd, fileIt] = std::mismatch (folder.begin(), folder.end(), file.begin(), file.end());
    return folderEnd == folder.end() && fileIt != file.end();
}

/** The whole contents of a regular file, or nothing when it cannot be read completely, is
    larger than the limit, or changed size while being read. */
std::optional<std::vector<std::uint8_t>> readWholeFile (const fs::path& file, std::int64_t maximumSize)
{
    // The path is canonical, so a link in its last segment can only have been put there since;
    // O_NONBLOCK keeps a FIFO from blocking the open until the type check below refuses it.
    const int fd = ::open (file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);

    if (fd < 0)
        return std::nullopt;

    struct Closer { int fd; ~Closer() { ::close (fd); } } closer { fd };

    struct stat info {};

    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_size < 0 || info.st_size > maximumSize)
        return std::nullopt;

    const auto readSome = [fd] (void* destination, std::size_t size)
    {
        for (;;)
        {
            const auto count = ::read (fd, destination, size);

            if (count >= 0 || errno != EINTR)
                return count;
        }
    };

    std::vector<std::uint8_t> bytes (static_cast<std::size_t> (info.st_size));

    for (std::size_t done = 0; done < bytes.size();)
    {
        const auto count = readSome (bytes.data() + done, bytes.size() - done);

        if (count <= 0)
            return std::nullopt;

        done += static_cast<std::size_t> (count);
    }

    std::uint8_t extra = 0;

    if (readSome (&extra, 1) != 0)
        return std::nullopt;

    return bytes;
}

std::optional<WebView::Options::Resource> getFolderResource (std::string_view path)
{
    const auto relativePath = normaliseRelativePath (removeEveryOccurrence (path, folderPrefix));

    if (! relativePath)
        return std::nullopt;

    std::error_code error;
    const fs::path commonFolder (getCommonDataFolder().getFullPathName().toStdString());
    const auto folder = fs::canonical (commonFolder / "resources", error);

    if (error)
        return std::nullopt;

    const auto file = fs::canonical (folder / *relativePath, error);

    if (error || ! isInside (file, folder))
        return std::nullopt;

    auto bytes = readWholeFile (file, BinaryDataAssetServer::maximumFolderFileSize);

    if (! bytes)
        return std::nullopt;

    // The name asked for decides the type, not the name a link leads to.
    WebView::Options::Resource resource;
    resource.data = std::move (*bytes);
    resource.mimeType = BinaryDataAssetServer::getMimeType (getExtension (relativePath->filename().native()));
    return resource;
}
} // namespace

//==============================================================================
BinaryDataAssetServer::BinaryDataAssetServer (ResourceLookup resources, FileNameLookup fileNames)
    : resourceLookup (std::move (resources)), fileNameLookup (std::move (fileNames))
{
}

BinaryDataAssetServer::~BinaryDataAssetServer() = default;

std::string BinaryDataAssetServer::getMimeType (std::string_view extension)
{
    static const std::pair<std::string_view, const char*> types[] = {
        { "css", "text/css" },          { "html", "text/html" },       { "js", "text/javascript" },
        { "mjs", "text/javascript" },   { "svg", "image/svg+xml" },    { "png", "image/png" },
        { "wasm", "application/wasm" }, { "woff2", "font/woff2" },     { "ttf", "font/ttf" },
        { "webm", "video/webm" },
    };

    for (const auto& [known, type] : types)
        if (extension == known)
            return type;

    return "application/octet-stream";
}

std::optional<WebView::Options::Resource> BinaryDataAssetServer::getResource (std::string_view path)
{
    try
    {
        if (path.substr (0, folderPrefix.size()) == folderPrefix)
            return getFolderResource (path);

        return getEmbeddedResource (path == "/" ? std::string_view ("index.html") : path);
    }
    catch (...)
    {
        // Out of memory for a copy, or a lookup that threw: the page gets "not found".
        return std::nullopt;
    }
}

std::optional<WebView::Options::Resource> BinaryDataAssetServer::getEmbeddedResource (std::string_view path) const
{
    if (path.empty() || resourceLookup == nullptr)
        return std::nullopt;

    const auto name = resources::makeResourceName (path.substr (path.rfind ('/') + 1));

    // The lookups take C strings, which would end the name at a zero byte.
    if (name.find ('\0') != std::string::npos)
        return std::nullopt;

    int size = 0;
    const auto* bytes = resourceLookup (name.c_str(), size);

    if (bytes == nullptr || size < 0)
        return std::nullopt;

    const auto* originalName = fileNameLookup != nullptr ? fileNameLookup (name.c_str()) : nullptr;

    WebView::Options::Resource resource;
    resource.data.assign (bytes, bytes + size);
    resource.mimeType = getMimeType (getExtension (originalName != nullptr ? originalName : ""));
    return resource;
}

} // namespace velmora
