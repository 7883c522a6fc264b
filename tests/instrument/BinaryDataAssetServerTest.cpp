#include "instrument/BinaryDataAssetServer.h"

#include "CorvantideResources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace
{
using velmora::BinaryDataAssetServer;

// A resource table of a few entries: resource name -> original file name; the bytes are the
// resource name itself.
const std::map<std::string, std::string> table {
    { "index_html", "index.html" },
    { "indexDCSKCyI_css", "index-DCSK-CyI.css" },
    { "colorToUniformlegacynqdnlof_js", "colorToUniform-legacy--nqdnlof.js" },
    { "chunk_mjs", "chunk.mjs" },
    { "_2x_png", "2x.png" },
    { "Rubik_woff2", "Rubik.woff2" },
    { "data_bin", "data.bin" },
    { "README", "README" },
};

BinaryDataAssetServer makeServer()
{
    return BinaryDataAssetServer (
        [] (const char* name, int& size) -> const char*
        {
            const auto found = table.find (name);
            size = found != table.end() ? static_cast<int> (found->first.size()) : 0;
            return found != table.end() ? found->first.c_str() : nullptr;
        },
        [] (const char* name) -> const char*
        {
            const auto found = table.find (name);
            return found != table.end() ? found->second.c_str() : nullptr;
        });
}

TEST (BinaryDataAssetServer, FindsResourcesByTheirFileNameWhateverTheFolder)
{
    struct Case
    {
        const char* path;
        const char* resourceName;   // nullptr: nothing is served
        const char* mimeType;
    };

    const Case cases[] = {
        { "/", "index_html", "text/html" },
        { "/index.html", "index_html", "text/html" },
        { "/assets/index-DCSK-CyI.css", "indexDCSKCyI_css", "text/css" },
        { "/assets/colorToUniform-legacy--nqdnlof.js", "colorToUniformlegacynqdnlof_js", "text/javascript" },
        { "/colorToUniform-legacy--nqdnlof.js", "colorToUniformlegacynqdnlof_js", "text/javascript" },
        { "/chunk.mjs", "chunk_mjs", "text/javascript" },
        { "/2x.png", "_2x_png", "image/png" },
        { "/fonts/Rubik.woff2", "Rubik_woff2", "font/woff2" },
        { "/data.bin", "data_bin", "application/octet-stream" },
        { "/README", "README", "application/octet-stream" },
        { "", nullptr, nullptr },
        { "/favicon.ico", nullptr, nullptr },
        { "/assets/", nullptr, nullptr },
    };

    auto server = makeServer();

    for (const auto& c : cases)
    {
        const auto resource = server.getResource (c.path);

        if (c.resourceName == nullptr)
        {
            EXPECT_FALSE (resource.has_value()) << '"' << c.path << '"';
            continue;
        }

        ASSERT_TRUE (resource.has_value()) << c.path;
        EXPECT_EQ (std::string (resource->data.begin(), resource->data.end()), c.resourceName) << c.path;
        EXPECT_EQ (resource->mimeType, c.mimeType) << c.path;
    }
}

TEST (BinaryDataAssetServer, ServesTheEmbeddedIndexDocument)
{
    BinaryDataAssetServer server (velmora::resources::getNamedResource, velmora::resources::getNamedResourceOriginalFilename);
    const auto index = server.getResource ("/");
    ASSERT_TRUE (index.has_value());

    int size = 0;
    const auto* bytes = velmora::resources::getNamedResource ("index_html", size);
    ASSERT_NE (bytes, nullptr);
    EXPECT_EQ (index->mimeType, "text/html");
    EXPECT_EQ (std::string (index->data.begin(), index->data.end()), std::string (bytes, static_cast<size_t> (size)));

    // The page defines what event scripts need before anything else runs.
    const std::string page (bytes, static_cast<size_t> (size));
    const auto firstScript = page.find ("<script");
    ASSERT_NE (firstScript, std::string::npos);
    EXPECT_LT (page.find ("window.ui = {};", firstScript), page.find ("</script>", firstScript));
    EXPECT_NE (page.find ("window.ui.evaluate = function"), std::string::npos);
    EXPECT_NE (page.find ("juce_setUILoaded"), std::string::npos);
}

} // namespace
