/*
 * Asks PluginInfoAttachment for its facts the way a page does, by calling its juce_ functions
 * through the fake connection of a ConnectedTestProcessor, and compares the answers. The fixture
 * supplies one processor; tests about a difference between instances build another inside the test
 * body. Opening an address is answered the same whether or not anything opens, so that test reads
 * back what the fake launcher was started with.
 */
#include "webui/attachments/PluginInfoAttachment.h"

#include "framework/Resources.h"
#include "support/TestEnvironment.h"
#include "webui/ConnectedTestProcessor.h"
#include "webui/FakeLauncher.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using velmora::PluginInfoAttachment;
using velmora::Value;
using velmora::test::ConnectedTestProcessor;

class PluginInfoAttachmentTest : public ::testing::Test
{
protected:
    // Built first and destroyed last, so the resources and the processor below live entirely
    // within the test's own home.
    velmora::test::ScopedTestHome home;
    std::shared_ptr<Resources> resources = Resources::getInstance();
    ConnectedTestProcessor processor;
    velmora::test::FakeConnection& page = processor.getPage();
};

TEST_F (PluginInfoAttachmentTest, AnswersTheProductsFacts)
{
    struct Case
    {
        const char* function;
        const char* answer;
    };

    // Answers are compared as JSON text, which also pins their type: a quoted text, a bare false,
    // a floating-point 0.0 and an integer 0.
    const std::vector<Case> cases {
        { "juce_getCurrentVersion", R"("1.0.8")" },
        { "juce_getPluginName", R"("corvantide piano tavik")" },
        { "juce_getProductSlug", R"("corvantide-tavik")" },
        { "juce_getIsDebug", "false" },
        { "juce_getIsBeta", "false" },
        { "juce_getDebugVersionString", R"("")" },
        { "juce_getPlatform", R"("Linux")" },
        { "juce_getCpuLoad", "0.0" },   // before the first block
        { "juce_getWrapperType", R"("")" },
        { "juce_getTimeOpened", "0" },  // a first run
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmora::toJSON (page.call (c.function)), c.answer) << c.function;
}

TEST_F (PluginInfoAttachmentTest, NamesThePluginFormatItWasLoadedAs)
{
    using Processor = juce::AudioProcessor;

    const std::vector<std::pair<Processor::WrapperType, const char*>> cases {
        { Processor::wrapperType_Standalone, "Standalone" },
        { Processor::wrapperType_VST3, "VST3" },
        { Processor::wrapperType_AAX, "AAX" },
        { Processor::wrapperType_VST, "VST2" },
        { Processor::wrapperType_AudioUnit, "AU" },
        { Processor::wrapperType_AudioUnitv3, "" },
        { Processor::wrapperType_LV2, "" },
        { Processor::wrapperType_Undefined, "" },
    };

    // The client layer names the type just before it makes the processor.
    for (const auto& [type, text] : cases)
    {
        Processor::setTypeOfNextNewPlugin (type);
        ConnectedTestProcessor loaded;
        // The type is shared state outside the object, so it is put back at once; otherwise the
        // next processor made here would take it over.
        Processor::setTypeOfNextNewPlugin (Processor::wrapperType_Undefined);

        EXPECT_EQ (loaded.getPage().call ("juce_getWrapperType"), text) << type;
    }
}

TEST_F (PluginInfoAttachmentTest, EachInstanceHasItsOwnRandomIdentifier)
{
    const auto id = page.call ("juce_getUUID").get<std::string>();

    ASSERT_EQ (id.size(), 32u);
    EXPECT_EQ (id.find_first_not_of ("0123456789abcdef"), std::string::npos) << id;
    // With no dashes in the 32 digits, the version is the digit at index 12 and the variant the
    // one at index 16, whose top bits 10 leave 8, 9, a or b.
    EXPECT_EQ (id[12], '4') << "version 4: random";
    EXPECT_NE (std::string ("89ab").find (id[16]), std::string::npos) << "RFC 4122 variant";
    EXPECT_EQ (page.call ("juce_getUUID"), id) << "the same for the instance's whole life";

    ConnectedTestProcessor other;
    EXPECT_NE (other.getPage().call ("juce_getUUID"), id);
}

TEST_F (PluginInfoAttachmentTest, TimeOpenedIsReadAs64Bits)
{
    const std::vector<std::pair<const char*, const char*>> cases {
        { "5000000000", "5000000000" },   // 58 days: past 32 bits
        { "1234", "1234" },
        { "12abc", "12" },
        { "abc", "0" },
        { "", "0" },
    };

    for (const auto& [stored, answer] : cases)
    {
        // Stored anew while the processor lives, so each answer has to come from the current
        // setting. Leading digits count, and a text without them reads as 0.
        resources->getConfigFile().setValue ("timeOpened", stored);
        EXPECT_EQ (velmora::toJSON (page.call ("juce_getTimeOpened")), answer) << stored;
    }
}

TEST_F (PluginInfoAttachmentTest, OpensOnlyWebAddressesAndTheMakersSiteByDefault)
{
    velmora::test::ScopedFakeLauncher fake;

    struct Case
    {
        const char* args;
        const char* opened;   // nullptr: nothing opens
    };

    // An argument of the wrong kind falls back to the default address, while a text that is no web
    // address opens nothing.
    const std::vector<Case> cases {
        { R"(["file:///etc/passwd"])", nullptr },
        { R"(["/usr/bin"])", nullptr },
        { R"(["example.com"])", nullptr },
        { R"j(["javascript:alert(1)"])j", nullptr },
        { R"j(["https://example.com/a b?$(x)"])j", "https://example.com/a b?$(x)" },
        { R"([42])", PluginInfoAttachment::defaultURL },
        { R"([null, "extra"])", PluginInfoAttachment::defaultURL },
    };

    std::vector<std::vector<std::string>> expected;

    for (const auto& c : cases)
    {
        EXPECT_EQ (page.call ("juce_openURL", velmora::parseJSON (c.args)), Value()) << c.args;

        if (c.opened != nullptr)
            expected.push_back ({ c.opened });
    }

    EXPECT_EQ (page.errorOf ("juce_openURL", Value::array()), "Index out of range");

    // The launched programs run side by side and may log in any order.
    std::sort (expected.begin(), expected.end());
    // Three entries are expected: the https address, unchanged and as a single argument, and the
    // default address twice.
    EXPECT_EQ (fake.waitForArguments (expected.size()), expected);
    EXPECT_TRUE (velmora::Launcher::isWebAddress (PluginInfoAttachment::defaultURL));
}

} // namespace
