#include "FuzzSupport.h"

#include "instrument/downloads/PackExtractor.h"

// Downloaded zip packs unpacked into a folder that already holds a file of the user's.
namespace
{
struct Fixture
{
    const juce::File folder = velmora::fuzz::getScratchFolder ("zip");
    const juce::File zip = folder.getChildFile ("pack.zip");
    const juce::File target = folder.getChildFile ("mappings");
    const juce::File usersFile = target.getChildFile ("keep.sm2");
    const juce::String usersText = "the user's own mapping";
    PackExtractor extractor { { [] (const juce::File&) { return juce::int64 { 64 } << 20; }, { "sm2" } } };
};

Fixture* fixture = nullptr;

bool holdsOnly (const juce::File& folder, const juce::StringArray& names)
{
    const auto children = folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false, "*",
                                                 juce::File::FollowSymlinks::no);
    const auto hidden = folder.findChildFiles (juce::File::findFilesAndDirectories, false, ".*", juce::File::FollowSymlinks::no);

    if (! hidden.isEmpty() || children.size() != names.size())
        return false;

    for (const auto& child : children)
        if (! names.contains (child.getFileName()))
            return false;

    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fixture = velmora::fuzz::makeFixture<Fixture>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    const auto& f = *fixture;
    f.target.deleteRecursively();
    f.target.createDirectory();
    FUZZ_CHECK (f.usersFile.replaceWithText (f.usersText));
    velmora::fuzz::writeFile (f.zip, data, size);

    const auto result = f.extractor.extract (f.zip, f.target, [] (float progress) { FUZZ_CHECK (progress >= 0.0f && progress <= 1.0f); },
                                             [] { return false; });

    // Whatever the pack holds, nothing lands beside the folder, nothing of the user's changes,
    // and the unpacking leaves nothing of its own behind.
    FUZZ_CHECK (holdsOnly (f.folder, { "pack.zip", "mappings" }));
    FUZZ_CHECK (f.usersFile.loadFileAsString() == f.usersText);

    const auto installed = f.target.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no);

    // Every file there is the user's or one the pack names (no half-unpacked one: a pack may
    // name a file as the unpacking names its own). Only a complete pack has installed any, and
    // then every name in it is well-formed.
    juce::StringArray packNames { f.usersFile.getFileName() };
    juce::ZipFile pack (f.zip);

    for (int i = 0; result.outcome == PackExtractor::Outcome::complete && i < pack.getNumEntries(); ++i)
    {
        // As a pack's paths read: empty and "." steps count for nothing.
        juce::StringArray steps;
        steps.addTokens (pack.getEntry (i)->filename.replaceCharacter ('\\', '/'), "/", {});
        steps.removeEmptyStrings();
        steps.removeString (".");
        packNames.add (steps.isEmpty() ? juce::String() : steps[steps.size() - 1]);
    }

    for (const auto& file : installed)
    {
        FUZZ_CHECK (file.getParentDirectory() == f.target);
        FUZZ_CHECK (file.existsAsFile() && ! file.isSymbolicLink());
        FUZZ_CHECK (packNames.contains (file.getFileName()));
    }

    if (result.outcome != PackExtractor::Outcome::complete)
        FUZZ_CHECK (installed.size() == 1);

    return 0;
}
