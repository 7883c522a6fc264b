#pragma once

#include "webui/WebView.h"

#include <optional>
#include <string_view>

namespace velmora
{
//==============================================================================
/**
    Serves the page's resources: the bytes and MIME type for a URL path ("/" is the index
    document), or nothing for a resource that does not exist (the page then gets 404).
    Not deleted through this interface.
*/
class AssetServer
{
public:
    /** The resource at this path, or nothing. UI. */
    virtual std::optional<WebView::Options::Resource> getResource (std::string_view path) = 0;

protected:
    ~AssetServer() = default;
};

} // namespace velmora
