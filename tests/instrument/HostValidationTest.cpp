#include "instrument/CorvantideProcessor.h"

#include "framework/RealtimeMark.h"
#include "support/AudioThreadGuard.h"
#include "support/HostValidation.h"

#include <gtest/gtest.h>

namespace
{
using velmora::test::HostValidation;

constexpr unsigned seed = 20261226;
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
    host.create = [] { return std::unique_ptr<juce::AudioProcessor> (createPluginFilter()); };
    host.runAsAudioThread = [] (const std::function<void()>& automation)
    {
        const velmora::ScopedRealtimeMark realtime (true);
        automation();
    };
    host.takeAudioThreadFault = [&guard] { return guard.takeFault(); };

    HostValidation validation (host, seed);
    SCOPED_TRACE ("seed " + juce::String (seed));

    validation.runEveryCheck();
}
