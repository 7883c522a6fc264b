#include "ProcessorFixture.h"

#include "framework/Preset.h"

// Preset files: the state JSON read into a preset, judged by the product's processor and, when
// it is usable, loaded into it.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    velmora::fuzz::ProcessorFixture::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto& fixture = velmora::fuzz::ProcessorFixture::get();
    auto& processor = fixture.getProcessor();

    std::optional<Preset> preset;

    try
    {
        const auto state = velmora::parseJSON ({ reinterpret_cast<const char*> (data), size });
        preset = Preset::fromState (state, false, &processor);
    }
    catch (const std::exception&)   // the preset library lists such a file as unreadable
    {
        return 0;
    }

    // A preset's own state reads back to the same state.
    const auto state = preset->getState();
    auto reread = Preset::fromState (state, false, nullptr);
    reread.isDAWSaveState = preset->isDAWSaveState;
    FUZZ_CHECK (velmora::toJSON (reread.getState()) == velmora::toJSON (state));

    if (preset->available)
    {
        processor.loadPreset (*preset);
        fixture.settle();
    }

    return 0;
}
