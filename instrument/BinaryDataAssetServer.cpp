#include "instrument/BinaryDataAssetServer.h"

#include "ResourceNaming.h"

#include <utility>

namespace velmora
{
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
    if (path.empty())
        return std::nullopt;

    const auto fileName = path == "/" ? std::string_view ("index.html") : path.substr (path.rfind ('/') + 1);
    const auto name = resources::makeResourceName (fileName);

    int size = 0;
    const auto* bytes = resourceLookup != nullptr ? resourceLookup (name.c_str(), size) : nullptr;

    if (bytes == nullptr || size < 0)
        return std::nullopt;

    const std::string_view originalName (fileNameLookup != nullptr && fileNameLookup (name.c_str()) != nullptr
                                             ? fileNameLookup (name.c_str()) : "");
    const auto dot = originalName.rfind ('.');

    WebView::Options::Resource resource;
    resource.data.assign (bytes, bytes + size);
    resource.mimeType = getMimeType (dot == std::string_view::npos ? originalName : originalName.substr (dot + 1));
    return resource;
}

} // namespace velmora
