/*
 * Asks an asset server for request paths and checks the bytes and MIME type it answers, or that it
 * answers nothing. The server draws on two sources: embedded resources, looked up through a pair
 * of callbacks, and a "resources" folder on disk, reached by paths that begin with "/$RES/". Most
 * cases use a small made-up table and a fixture that fills the folder with files, links and a FIFO
 * inside a temporary home. The last two tests pass the product's own resource functions instead
 * and check the real index page and the files it names.
 */
#include "instrument/BinaryDataAssetServer.h"

#include "CorvantideResources.h"
#include "framework/Resources.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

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

// Both callbacks answer a miss with nullptr. The pointers they return lead into the strings of the
// constant table above, which outlives every server made here, so no copy is needed.
BinaryDataAssetServer makeServer()
{
    return BinaryDataAssetServer (
        [] (const char* name, int& size) -> const char*
        {
            // The lookup builds a std::string from the name, so the name has to be a terminated,
            // non-null string.
            const auto found = table.find (name);
            // The size is written on a miss too, so the caller never keeps a stale count. For
            // "index_html" it is 10, without the terminating zero.
            size = found != table.end() ? static_cast<int> (found->first.size()) : 0;
            return found != table.end() ? found->first.c_str() : nullptr;
        },
        [] (const char* name) -> const char*
        {
            const auto found = table.find (name);
            return found != table.end() ? found->second.c_str() : nullptr;
        });
}

/** A shared data folder in a temporary home:
        resources/img/a.png, resources/notes.xyz,
        resources/alias.png   -> img/a.png        (a link that stays inside)
        resources/out.txt     -> ../x             (links that lead out)
        resources/outfolder   -> ../secret
        resources/loop        -> loop
        resources/pipe                            (a FIFO)
        x, secret/s.txt                           (beside the folder, never served) */
class AssetServerFolder : public ::testing::Test
{
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so no test runs on a half-built
    // folder.
    void SetUp() override
    {
        ASSERT_TRUE (resources.getChildFile ("img").createDirectory());
        ASSERT_TRUE (resources.getChildFile ("img/a.png").replaceWithText ("png bytes"));
        ASSERT_TRUE (resources.getChildFile ("notes.xyz").replaceWithText ("notes"));
        ASSERT_TRUE (common.getChildFile ("x").replaceWithText ("outside"));
        ASSERT_TRUE (common.getChildFile ("secret").createDirectory());
        ASSERT_TRUE (common.getChildFile ("secret/s.txt").replaceWithText ("secret"));

        // Relative targets are resolved from the folder that holds the link, here "resources". So
        // "img/a.png" stays inside, while "../x" names the file x in the common folder.
        link ("img/a.png", "alias.png");
        link ("../x", "out.txt");
        link ("../secret", "outfolder");
        // A link to itself can be created but never resolved: following it fails with an error
        // instead of reaching a file.
        link ("loop", "loop");
        // Opening a FIFO for reading normally blocks until a writer appears. A server that opened
        // the path before looking at its type could hang this test rather than fail it.
        ASSERT_EQ (::mkfifo (resources.getChildFile ("pipe").getFullPathName().toRawUTF8(), 0600), 0);
    }

    // Returns void because ASSERT_EQ leaves the function with a plain return. symlink() doesn't
    // check that the target exists, which is what lets "loop" point at itself.
    void link (const char* target, const char* name)
    {
        ASSERT_EQ (::symlink (target, resources.getChildFile (name).getFullPathName().toRawUTF8()), 0) << name;
    }

    // Members are initialised in the order they are declared. The temporary home has to come
    // first, since the next line asks for the common folder, and "resources" is then derived from
    // that.
    velmora::test::ScopedTestHome home;
    juce::File common { getCommonDataFolder() };
    juce::File resources { common.getChildFile ("resources") };
};

// For embedded files the expected names show the rule: folders are dropped, hyphens vanish, the
// dot becomes an underscore and a leading digit gets an underscore in front. So
// "/assets/index-DCSK-CyI.css" finds "indexDCSKCyI_css" and "/2x.png" finds "_2x_png". For folder
// files the table checks where the path ends up after dots and links are followed, not how it is
// spelled.
TEST_F (AssetServerFolder, AnswersEachPath)
{
    using namespace std::string_view_literals;

    struct Case
    {
        // A view carries its length, so the cases with a zero byte in the middle reach the server
        // whole. As a plain C string "/index.html\0.css" would end at the zero and become the
        // valid "/index.html".
        std::string_view path;
        const char* bytes;      // nullptr: nothing is served
        const char* mimeType;
    };

    // Embedded resources answer with their resource name as bytes.
    const Case cases[] = {
        { "/",                                          "index_html",                     "text/html" },
        { "/index.html",                                "index_html",                     "text/html" },
        { "/assets/index-DCSK-CyI.css",                 "indexDCSKCyI_css",               "text/css" },
        { "/assets/colorToUniform-legacy--nqdnlof.js",  "colorToUniformlegacynqdnlof_js", "text/javascript" },
        { "/colorToUniform-legacy--nqdnlof.js",         "colorToUniformlegacynqdnlof_js", "text/javascript" },
        { "/chunk.mjs",                                 "chunk_mjs",                      "text/javascript" },
        { "/2x.png",                                    "_2x_png",                        "image/png" },
        { "/fonts/Rubik.woff2",                         "Rubik_woff2",                    "font/woff2" },
        { "/data.bin",                                  "data_bin",                       "application/octet-stream" },
        { "/README",                                    "README",                         "application/octet-stream" },
        { "",                                           nullptr,                          nullptr },
        { "/favicon.ico",                               nullptr,                          nullptr },
        { "/assets/",                                   nullptr,                          nullptr },
        { "/index.html\0.css"sv,                        nullptr,                          nullptr },

        { "/$RES/img/a.png",                            "png bytes",                      "image/png" },
        { "/$RES/img/../img/./a.png",                   "png bytes",                      "image/png" },
        { "/$RES/img//a.png",                           "png bytes",                      "image/png" },
        { "/$RES/im/$RES/g/a.png",                      "png bytes",                      "image/png" },   // every "/$RES/" goes
        { "/$RES/alias.png",                            "png bytes",                      "image/png" },
        { "/$RES/notes.xyz",                            "notes",                          "application/octet-stream" },
        { "/$RES/img/b.png",                            nullptr,                          nullptr },
        { "/$RES/img",                                  nullptr,                          nullptr },
        { "/$RES/",                                     nullptr,                          nullptr },
        { "/$RES/../x",                                 nullptr,                          nullptr },
        { "/$RES/img/../../x",                          nullptr,                          nullptr },
        { "/$RES//etc/passwd",                          nullptr,                          nullptr },
        { "/$RES/./$RES/./x",                           nullptr,                          nullptr },   // becomes "../x"
        { "/$RES/out.txt",                              nullptr,                          nullptr },
        { "/$RES/outfolder/s.txt",                      nullptr,                          nullptr },
        { "/$RES/loop",                                 nullptr,                          nullptr },
        { "/$RES/pipe",                                 nullptr,                          nullptr },
        { "/$RES/img/a.png\0.js"sv,                     nullptr,                          nullptr },
        { "/$RESimg/a.png",                             nullptr,                          nullptr },
    };

    auto server = makeServer();

    for (const auto& c : cases)
    {
        const std::string shown (c.path);
        const auto resource = server.getResource (c.path);

        // Refused paths end their turn here, before the optional is dereferenced. The check is not
        // fatal, so the remaining cases still run.
        if (c.bytes == nullptr)
        {
            EXPECT_FALSE (resource.has_value()) << '"' << shown << '"';
            continue;
        }

        // Fatal, because the next two lines dereference the optional; a missing resource ends the
        // whole test here.
        ASSERT_TRUE (resource.has_value()) << shown;
        // Building the string from both iterators compares the length as well as the content, so
        // an extra trailing zero would show.
        EXPECT_EQ (std::string (resource->data.begin(), resource->data.end()), c.bytes) << shown;
        EXPECT_EQ (resource->mimeType, c.mimeType) << shown;
    }
}

// Pins the limit as inclusive: a file of exactly the maximum size is served whole, and one byte
// more is refused.
TEST_F (AssetServerFolder, RefusesFilesAboveTheSizeLimit)
{
    // A failed assertion in here leaves just the lambda. The test then carries on to its own
    // checks on the two files.
    const auto make = [this] (const char* name, juce::int64 size)
    {
        const auto file = resources.getChildFile (name);
        ASSERT_TRUE (file.create().wasOk()) << name;
        ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), size), 0) << name;   // sparse: nothing is written
    };

    make ("limit.bin", BinaryDataAssetServer::maximumFolderFileSize);
    make ("above.bin", BinaryDataAssetServer::maximumFolderFileSize + 1);

    auto server = makeServer();
    const auto atLimit = server.getResource ("/$RES/limit.bin");

    ASSERT_TRUE (atLimit.has_value());
    // The size is unsigned and the limit is compared as a juce::int64, so the cast keeps both
    // sides signed.
    EXPECT_EQ ((juce::int64) atLimit->data.size(), BinaryDataAssetServer::maximumFolderFileSize);
    EXPECT_FALSE (server.getResource ("/$RES/above.bin").has_value());
}

TEST_F (AssetServerFolder, UnreadableFileAnswersNothing)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their permissions";

    // Mode 0 takes away reading, yet the file can still be found and its size queried, since that
    // depends on the folder's permissions. The refusal therefore has to come from the failed open
    // or read.
    const auto file = resources.getChildFile ("img/a.png");
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0), 0);

    EXPECT_FALSE (makeServer().getResource ("/$RES/img/a.png").has_value());
}

// Uses a plain TEST because the fixture would already have created the folder. One server answers
// before and after the folder appears, so an early refusal must not stick.
TEST (BinaryDataAssetServer, FolderPathsNeedTheResourcesFolder)
{
    velmora::test::ScopedTestHome home;
    const auto common = getCommonDataFolder();
    const auto resources = common.getChildFile ("resources");
    auto server = makeServer();

    EXPECT_FALSE (server.getResource ("/$RES/a.png").has_value());
    // Asking for a file must not create the folder as a side effect. The link made below also
    // needs this name to be free.
    EXPECT_FALSE (resources.exists());

    // The folder itself may be a link: its target's files are inside it.
    const auto elsewhere = home.getFolder().getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory());
    ASSERT_TRUE (elsewhere.getChildFile ("a.png").replaceWithText ("linked"));
    // The argument is the link to create and the object is its target. With false, an existing
    // entry of that name would not be replaced.
    ASSERT_TRUE (elsewhere.createSymbolicLink (resources, false));

    const auto resource = server.getResource ("/$RES/a.png");
    ASSERT_TRUE (resource.has_value());
    EXPECT_EQ (std::string (resource->data.begin(), resource->data.end()), "linked");
}

// Runs against the resources built into the product, so it fails when the real page changes in a
// way that the checks below depend on.
TEST (BinaryDataAssetServer, ServesTheEmbeddedIndexDocument)
{
    BinaryDataAssetServer server (velmora::resources::getNamedResource, velmora::resources::getNamedResourceOriginalFilename);
    const auto index = server.getResource ("/");
    ASSERT_TRUE (index.has_value());

    // The raw bytes come from the same function the server was given. Comparing them with the
    // answer shows that the page is passed on unaltered.
    int size = 0;
    const auto* bytes = velmora::resources::getNamedResource ("index_html", size);
    ASSERT_NE (bytes, nullptr);
    EXPECT_EQ (index->mimeType, "text/html");
    EXPECT_EQ (std::string (index->data.begin(), index->data.end()), std::string (bytes, static_cast<size_t> (size)));

    // Shares the hash of "index_html" ("in" -> "jO" keeps it): the name decides, not the hash.
    EXPECT_FALSE (server.getResource ("/jOdex.html").has_value());

    // The page defines what event scripts need before anything else runs.
    const std::string page (bytes, static_cast<size_t> (size));
    // Both searches below start at the first script tag, so the definition has to stand inside
    // that first script and not merely somewhere in the page. If it is missing, find returns npos,
    // the largest value, and the comparison fails as well.
    const auto firstScript = page.find ("<script");
    ASSERT_NE (firstScript, std::string::npos);
    EXPECT_LT (page.find ("window.ui = {};", firstScript), page.find ("</script>", firstScript));
    EXPECT_NE (page.find ("window.ui.evaluate = function"), std::string::npos);
}

// Collects the asset paths named in the page, requests each one and counts the kinds served, so a
// page and a resource table that no longer fit together are noticed.
TEST (BinaryDataAssetServer, ServesEveryFileTheIndexDocumentRefersTo)
{
    BinaryDataAssetServer server (velmora::resources::getNamedResource, velmora::resources::getNamedResourceOriginalFilename);
    const auto index = server.getResource ("/");
    ASSERT_TRUE (index.has_value());
    const std::string page (index->data.begin(), index->data.end());

    // Scripts, style sheets and the legacy entry, whose address waits in a data attribute.
    std::map<std::string, std::string> referenced;   // path -> MIME type served

    // The leading space keeps " src=" from matching inside " data-src=", where a hyphen stands
    // before "src".
    for (const std::string attribute : { " src=\"", " href=\"", " data-src=\"" })
    {
        for (auto at = page.find (attribute); at != std::string::npos; at = page.find (attribute, at + 1))
        {
            const auto start = at + attribute.size();
            // Takes the text up to the closing quote. If the match is at 0 in '
            // src="/assets/a.js"', start is 6, the quote is at 18 and the path is 12 characters
            // long.
            const auto path = page.substr (start, page.find ('"', start) - start);

            // With position 0, rfind compares just the beginning of the path, which makes this a
            // prefix test. Addresses outside "/assets/" are not requested.
            if (path.rfind ("/assets/", 0) != 0)
                continue;

            const auto resource = server.getResource (path);
            EXPECT_TRUE (resource.has_value() && ! resource->data.empty()) << path;
            // Keyed by path, so a file named twice counts once below. A missing one is stored with
            // an empty type and counts as neither script nor style.
            referenced[path] = resource.has_value() ? resource->mimeType : "";
        }
    }

    int scripts = 0, styles = 0;

    for (const auto& [path, mimeType] : referenced)
    {
        scripts += mimeType == "text/javascript" ? 1 : 0;
        styles += mimeType == "text/css" ? 1 : 0;
    }

    // The modern entry, the legacy polyfills and the legacy entry, and the style sheet.
    EXPECT_GE (scripts, 3) << page;
    // Exactly one style sheet is expected, while scripts have just a lower bound, so a page that
    // is split into more scripts still passes.
    EXPECT_EQ (styles, 1) << page;
}

} // namespace
