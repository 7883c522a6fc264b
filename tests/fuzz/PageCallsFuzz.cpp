#include "ProcessorFixture.h"

#include "support/MappingFixtures.h"
#include "framework/Resources.h"
#include "webui/ScriptTarget.h"

#include <algorithm>
#include <map>
#include <set>

/*  The page's calls of every native function of the product's processor, with any argument
    array. The input picks a function, then gives the arguments as JSON text; a value that is
    not an array becomes the only argument.

    The page names files by absolute path. Texts starting with "~/" are taken inside the fuzzing
    home, so inputs can reach the product's own folders; the mappings folder is only ever set
    inside that home, since the library watches and scans the whole tree of the folder it gets.
*/
namespace
{
using velmora::Value;

// Registered with the page connection like an editor's view: it receives every binding.
class CapturingView : public velmora::ScriptTarget
{
public:
    bool hasLiveEngine() const noexcept override                            { return true; }
    bool bind (const std::string& name, NativeFunction fn) override        { functions[name] = std::move (fn); return true; }
    bool unbind (const std::string& name) override                          { return functions.erase (name) > 0; }
    bool evaluateJavascript (const std::string&, ScriptCompletion) override { return true; }
    bool navigate (const std::string&) override                             { return true; }
    bool setHTML (const std::string&) override                              { return true; }

    std::map<std::string, NativeFunction, std::less<>> functions;
};

// They only open a dialog and take no arguments.
const std::set<std::string> opensDialog { "loadMapping", "sampler_chooseMappingsPath", "juce_showStandaloneAudioSettings" };

struct Fixture
{
    Fixture()
    {
        // Something for the functions to find: a mapping in the library, a scale, a preset.
        velmora::test::writeSineMapping (velmora::test::getDefaultMappingsFolder(), "piano", { 48, 60, 72 }, "piano", 0.3);
        juce::File (home).getChildFile ("scales/pelog.scl").create();
        juce::File (home).getChildFile ("scales/pelog.scl").replaceWithText ("pelog\n3\n120.0\n540.0\n2/1\n");

        registration = velmora::fuzz::ProcessorFixture::get().getProcessor().getWebConnection().addWebView (view);
        presetsAtStart = listPresetFiles();

        for (const auto& name : opensDialog)
            view.functions.erase (name);
    }

    ~Fixture()
    {
        registration.reset();
    }

    juce::Array<juce::File> listPresetFiles() const
    {
        return presetsFolder.findChildFiles (juce::File::findFilesAndDirectories, true);
    }

    /** Each save of a preset reads the whole library again, so presets that earlier inputs
        saved would make later ones slower and slower: each input starts from the same library. */
    void removeSavedPresets() const
    {
        auto files = listPresetFiles();

        // Deepest first, so a folder is empty when its turn comes.
        std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
                   { return a.getFullPathName().length() > b.getFullPathName().length(); });

        for (const auto& file : files)
            if (! presetsAtStart.contains (file))
                file.isDirectory() ? file.deleteRecursively() : file.deleteFile();
    }

    CapturingView view;
    velmora::WebUIConnection::Registration registration;
    const juce::File presetsFolder = Resources::getInstance()->getPresetsFolder();
    juce::Array<juce::File> presetsAtStart;
    const std::string home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName().toStdString();
};

Fixture* fixture = nullptr;

void placeInHome (Value& value)
{
    if (value.is_string())
    {
        auto& text = value.get_ref<std::string&>();

        if (text.rfind ("~/", 0) == 0)
            text = fixture->home + text.substr (1);
    }
    else if (value.is_structured())
    {
        for (auto& element : value)
            placeInHome (element);
    }
}

bool isInsideHome (const Value& path)
{
    return path.is_string()
        && juce::File (juce::String::fromUTF8 (path.get_ref<const std::string&>().c_str()))
               .isAChildOf (juce::File (fixture->home));
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fixture = velmora::fuzz::makeFixture<Fixture>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    velmora::fuzz::InputReader input (data, size);
    const auto name = input.takeLine();
    const auto function = fixture->view.functions.find (name);

    if (function == fixture->view.functions.end())
        return 0;

    const auto text = input.takeRest();

    Value args;

    try
    {
        args = velmora::parseJSON (text);
    }
    catch (const velmora::JSONParseError&)
    {
        return 0;
    }

    if (! args.is_array())
        args = Value::array ({ std::move (args) });

    placeInHome (args);

    if (name == "sampler_setMappingsPath" && ! isInsideHome (args.empty() ? Value() : args[0]))
        return 0;

    Value answer;

    try
    {
        answer = function->second (args);
    }
    catch (const std::exception&)   // a function bound without the answer object rejects the page's promise
    {
    }

    FUZZ_CHECK (! velmora::toJSON (answer).empty());
    velmora::fuzz::ProcessorFixture::get().settle();
    fixture->removeSavedPresets();
    return 0;
}
