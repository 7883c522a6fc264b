#pragma once

#include "webui/AssetServer.h"

#include <functional>

namespace velmora
{
//==============================================================================
/**
    Serves the page from the resource table embedded in the product. Folders in a URL path are
    ignored: "/assets/index-BNM_m-c3.js" and "/index-BNM_m-c3.js" name the same resource.
*/
class BinaryDataAssetServer : public AssetServer
{
public:
    /** Resource name to bytes (and their size), or nullptr and 0 when there is none. */
    using ResourceLookup = std::function<const char* (const char* resourceName, int& size)>;

    /** Resource name to its original file name, or nullptr. */
    using FileNameLookup = std::function<const char* (const char* resourceName)>;

    BinaryDataAssetServer (ResourceLookup resourceLookup, FileNameLookup fileNameLookup);
    virtual ~BinaryDataAssetServer();

    /** "/" is the index document; otherwise the last path segment names the resource. The MIME
        type follows the original file name's extension. Any thread. */
    std::optional<WebView::Options::Resource> getResource (std::string_view path) override;

    /** The MIME type for a file name extension (without its dot); application/octet-stream
        for anything unknown. */
    static std::string getMimeType (std::string_view extension);

private:
    ResourceLookup resourceLookup;
    FileNameLookup fileNameLookup;
};

} // namespace velmora
