#pragma once

#include "webui/AssetServer.h"

#include <cstdint>
#include <functional>

namespace velmora
{
//==============================================================================
/**
    Serves the page from the resource table embedded in the product, and paths under "/$RES/"
    from the "resources" folder of the shared data folder. Folders in a URL path are ignored for
    embedded resources: "/assets/index-BNM_m-c3.js" and "/index-BNM_m-c3.js" name the same one.
*/
class BinaryDataAssetServer : public AssetServer
{
public:
    /** Resource name to bytes (and their size), or nullptr and 0 when there is none. */
    using ResourceLookup = std::function<const char* (const char* resourceName, int& size)>;

    /** Resource name to its original file name, or nullptr. */
    using FileNameLookup = std::function<const char* (const char* resourceName)>;

    /** Files of the "resources" folder larger than this are not served: the whole file is
        copied into the answer and again on its way to the web view. */
    static constexpr std::int64_t maximumFolderFileSize = 64 * 1024 * 1024;

    BinaryDataAssetServer (ResourceLookup resourceLookup, FileNameLookup fileNameLookup);
    virtual ~BinaryDataAssetServer();

    /** "/" is the index document. A path beginning with "/$RES/" names a file of the
        "resources" folder: every "/$RES/" is removed and the rest must stay inside that folder
        once normalised and with symbolic links resolved; anything else, a missing or unreadable
        file, or one larger than maximumFolderFileSize answers nothing. Otherwise the last path
        segment names an embedded resource. The MIME type follows the file name's extension.
        Throws nothing. Any thread; a "/$RES/" path reads the file on the calling thread. */
    std::optional<WebView::Options::Resource> getResource (std::string_view path) override;

    /** The MIME type for a file name extension (without its dot); application/octet-stream
        for anything unknown. */
    static std::string getMimeType (std::string_view extension);

private:
    std::optional<WebView::Options::Resource> getEmbeddedResource (std::string_view path) const;

    ResourceLookup resourceLookup;
    FileNameLookup fileNameLookup;
};

} // namespace velmora
