/*
 * Hands a web view the HTML text given at construction, built afresh from the stored string for
 * each request; a path other than "/" gets std::nullopt.
 */
#pragma once

#include "webui/AssetServer.h"

#include <string>

namespace velmora::test
{
/** Serves one HTML page at "/" and nothing else. */
class OnePage : public AssetServer
{
public:
    explicit OnePage (std::string html) : page (std::move (html)) {}

    std::optional<WebView::Options::Resource> getResource (std::string_view path) override
    {
        if (path != "/")
            return std::nullopt;

        return WebView::Options::Resource { { page.begin(), page.end() }, "text/html" };
    }

private:
    std::string page;
};

} // namespace velmora::test
