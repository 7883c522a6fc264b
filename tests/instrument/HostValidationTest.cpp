#include "instrument/CorvantideProcessor.h"

#include "framework/RealtimeMark.h"
#include "support/AudioThreadGuard.h"
#include "support/HostValidation.h"

#include <gtest/gtest.h>

namespace
{
using velmora::test::HostValidation;

constexpr unsigned seed = 20261226;

/** Swaps between the piano and a second mapping while notes play: the audio thread takes each
    new mapping over and lets the old one go without allocating or freeing. */
void swapMappingsWhilePlaying (juce::AudioProcessor& audioProcessor, HostValidation& validation)
{
    auto& processor = dynamic_cast<CorvantideProcessor&> (audioProcessor);
    const auto folder = velmora::test::getDefaultMappingsFolder();
    const auto other = velmora::test::writeSineMapping (folder.getChildFile ("other"), "other", { 40, 64, 88 }, "other", 1.0);
    const juce::File files[] = { folder.getChildFile ("sines.sm2"), other };
    ASSERT_TRUE (other.existsAsFile());

    validation.prepare (processor, 48000.0);

    for (int swap = 0; swap < 12; ++swap)
    {
        SCOPED_TRACE ("swap " + juce::String (swap));
        auto mapping = processor.getMappingFileManager().getMapping (files[swap % 2]);
        ASSERT_TRUE (mapping.has_value());
        processor.getMappingFileAttachment().loadMapping ({}, std::move (*mapping));

        // Loads finish on the message thread: this one, between the blocks.
        for (int block = 0; block < 40; ++block)
        {
            validation.process (processor, 512, true);
            velmora::test::pumpMessages (1);
        }

        const auto& playing = processor.getSampler().getActiveJob();
        ASSERT_TRUE (playing.has_value());
        EXPECT_EQ (playing->state.getName(), swap % 2 == 0 ? "piano" : "other") << "the swap never reached the audio thread";
    }

    processor.releaseResources();
}
} // namespace

// The validator's checks on the product's processor in this process, where the audio-thread
// guard sees the product's own code: nothing on the audio thread allocates, frees, locks or
// touches a file, whatever the host does around it.
TEST (HostValidationInProcess, PassesEveryValidatorCheckUnderTheAudioThreadGuard)
{
    velmora::test::ScopedTestHome home;
    HostValidation::writePiano();
    ASSERT_TRUE (velmora::test::AudioThreadGuard::isAvailable());
    velmora::test::AudioThreadGuard guard;

    velmora::test::ValidationHost host;
    // As JUCE's plug-in wrappers do, the message thread is held while a processor is made or
    // destroyed on another thread.
    host.create = []
    {
        const juce::MessageManagerLock lock;
        return std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
    };
    host.destroyOnThisThread = [] (std::unique_ptr<juce::AudioProcessor> processor)
    {
        const juce::MessageManagerLock lock;
        processor.reset();
    };
    host.runAsAudioThread = [] (const std::function<void()>& automation)
    {
        const velmora::ScopedRealtimeMark realtime (true);
        automation();
    };
    host.takeAudioThreadFault = [&guard] { return guard.takeFault(); };

    HostValidation validation (host, seed);
    SCOPED_TRACE ("seed " + juce::String (seed));

    validation.runEveryCheck ([&validation] (juce::AudioProcessor& processor)
    {
        SCOPED_TRACE ("mapping swaps while notes play");
        swapMappingsWhilePlaying (processor, validation);
    });
}
