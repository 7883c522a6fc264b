/*
 * Tests how files become resources that are looked up by name: the naming rule, the hash, and two
 * embedded tables, the product's own and one made from fixture files. The byte comparisons read
 * the original files from disk, so the folders given by the build macros must hold the same files
 * the tables were generated from. Some failed lookups use names with equal hashes, since a hash
 * match alone must not count as a hit.
 */
#include "CorvantideResources.h"
#include "FixtureResources.h"
#include "ResourceNaming.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
std::string readFileBytes (const std::string& path)
{
    // Binary mode keeps line ends and zero bytes as they are. A file that cannot be opened fails
    // the test but still gives an empty string, so the caller goes on.
    std::ifstream stream (path, std::ios::binary);
    EXPECT_TRUE (stream.good()) << path;
    return { std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char>() };
}

//==============================================================================
TEST (ResourceNaming, NamesFollowTheFileName)
{
    struct Case { const char* fileName; const char* resourceName; };

    // Dashes vanish, dots become underscores and underscores stay; a name that would then start
    // with a digit gets a leading underscore. "2x.png" gives "2x_png" and then "_2x_png".
    const Case cases[] = {
        { "Parameters.yaml",                    "Parameters_yaml" },
        { "index.html",                         "index_html" },
        { "index-BNM_m-c3.js",                  "indexBNM_mc3_js" },
        { "colorToUniform-legacy--nqdnlof.js",  "colorToUniformlegacynqdnlof_js" },
        { "WebGPURenderer-legacy-Cfp_JfgK.js",  "WebGPURendererlegacyCfp_JfgK_js" },
        { "Rubik-Variable.ttf",                 "RubikVariable_ttf" },
        { "2x.png",                             "_2x_png" },
        { "-9lives.txt",                        "_9lives_txt" },   // digit first once the dash is gone
        { ".hidden",                            "_hidden" },
        { "noextension",                        "noextension" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmora::resources::makeResourceName (c.fileName), c.resourceName) << c.fileName;
}

TEST (ResourceNaming, HashMultipliesBy31AndWraps)
{
    using velmora::resources::hashResourceName;

    EXPECT_EQ (hashResourceName (""), 0u);
    EXPECT_EQ (hashResourceName ("hello"), 99162322u);
    EXPECT_EQ (hashResourceName ("polyfillslegacyZlXUv6p3_js"), 1395872809u);   // wraps many times
    // The two bytes give 195 * 31 + 169 = 6214; as signed chars they would count as -61 and -87
    // and give another hash.
    EXPECT_EQ (hashResourceName ("\xc3\xa9"), 0xc3u * 31u + 0xa9u);              // bytes are unsigned
    EXPECT_EQ (hashResourceName ("Aa"), hashResourceName ("BB"));
}

//==============================================================================
TEST (ProductResources, ParameterTextIsTheFileWithATrailingZero)
{
    const auto expected = readFileBytes (CORVANTIDE_RESOURCES_DIR "/Parameters.yaml");
    int size = -1;
    const auto* data = velmora::resources::getNamedResource ("Parameters_yaml", size);

    ASSERT_NE (data, nullptr);
    ASSERT_EQ (size, static_cast<int> (expected.size()));
    EXPECT_EQ (std::string (data, static_cast<size_t> (size)), expected);
    // Holds only if the text has no zero byte inside and a zero right after its end.
    EXPECT_EQ (std::strlen (data), expected.size());
    EXPECT_STREQ (velmora::resources::getNamedResourceOriginalFilename ("Parameters_yaml"), "Parameters.yaml");
}

TEST (ProductResources, EveryListedEntryIsFoundByBothLookups)
{
    using namespace velmora::resources;

    for (int i = 0; i < namedResourceListSize; ++i)
    {
        const char* name = namedResourceList[i];
        int size = -1;
        const auto* data = getNamedResource (name, size);

        ASSERT_NE (data, nullptr) << name;
        EXPECT_EQ (data[size], 0) << name;
        EXPECT_STREQ (getNamedResourceOriginalFilename (name), originalFilenames[i]);
        // Naming the original file again must lead back to the same entry, which ties the two
        // parallel lists together at index i.
        EXPECT_EQ (makeResourceName (originalFilenames[i]), name);
    }
}

TEST (ProductResources, ANameSharingAHashWithAResourceFindsNothing)
{
    using namespace velmora::resources;

    // "in" -> "jO" keeps the hash: 31 * ('i' + 1) + ('n' - 31) == 31 * 'i' + 'n'.
    ASSERT_EQ (hashResourceName ("jOdex_html"), hashResourceName ("index_html"));

    int size = -1;
    EXPECT_EQ (getNamedResource ("jOdex_html", size), nullptr);
    EXPECT_EQ (size, 0);
}

//==============================================================================
TEST (GeneratedResources, BytesMatchTheFilesExactly)
{
    struct Case { const char* resourceName; const char* fileName; };

    // Every byte value, escapes next to digits, would-be trigraphs, a line longer than the
    // generator's line limit, and an empty file.
    const Case cases[] = {
        { "allbytes_bin",   "all-bytes.bin" },
        { "escapes_txt",    "escapes.txt" },
        { "empty_txt",      "empty.txt" },
        { "_2xicon_dat",    "2x-icon.dat" },
    };

    for (const auto& c : cases)
    {
        const auto expected = readFileBytes (std::string (CORVANTIDE_RESOURCE_FIXTURES_DIR "/") + c.fileName);
        int size = -1;
        const auto* data = velmora::testresources::getNamedResource (c.resourceName, size);

        // An empty file is still found: its data is not null, its size is 0 and data[0] is the
        // terminator.
        ASSERT_NE (data, nullptr) << c.resourceName;
        ASSERT_EQ (size, static_cast<int> (expected.size())) << c.resourceName;
        // The string takes an explicit size because the data may hold zero bytes, which would end
        // a plain C string early.
        EXPECT_EQ (std::string (data, static_cast<size_t> (size)), expected) << c.resourceName;
        EXPECT_EQ (data[size], 0) << c.resourceName;
        EXPECT_STREQ (velmora::testresources::getNamedResourceOriginalFilename (c.resourceName), c.fileName);
    }
}

TEST (GeneratedResources, ListsKeepTheOrderOfTheFiles)
{
    using namespace velmora::testresources;

    ASSERT_EQ (namedResourceListSize, 4);
    const char* expectedNames[] = { "_2xicon_dat", "allbytes_bin", "empty_txt", "escapes_txt" };
    const char* expectedFiles[] = { "2x-icon.dat", "all-bytes.bin", "empty.txt", "escapes.txt" };

    for (int i = 0; i < namedResourceListSize; ++i)
    {
        EXPECT_STREQ (namedResourceList[i], expectedNames[i]);
        EXPECT_STREQ (originalFilenames[i], expectedFiles[i]);
    }
}

TEST (GeneratedResources, UnknownNamesFindNothing)
{
    const char* const unknownNames[] = {
        nullptr,
        "",
        "escapes.txt",      // the file name, not the resource name
        "Escapes_txt",
        "escapes_tx",
        "escapes_txt ",
        "fTcapes_txt",      // shares the hash of "escapes_txt"
    };

    // 'e' * 31 + 's' and 'f' * 31 + 'T' are both 3246, and the rest of the two names is the same.
    // If the hash changed, this assertion would tell that the last name no longer tests a
    // collision.
    ASSERT_EQ (velmora::resources::hashResourceName ("fTcapes_txt"), velmora::resources::hashResourceName ("escapes_txt"));

    for (const auto* name : unknownNames)
    {
        // Starts at a nonzero value so that the check below proves a failed lookup sets it to 0.
        int size = 123;
        EXPECT_EQ (velmora::testresources::getNamedResource (name, size), nullptr) << (name != nullptr ? name : "null");
        EXPECT_EQ (size, 0);
        EXPECT_EQ (velmora::testresources::getNamedResourceOriginalFilename (name), nullptr);
    }
}

} // namespace
