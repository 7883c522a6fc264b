#include "ProcessorFixture.h"

// Host chunks restored into the product's processor, as a host hands back a saved project.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    velmora::fuzz::ProcessorFixture::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto& fixture = velmora::fuzz::ProcessorFixture::get();
    auto& processor = fixture.getProcessor();

    processor.setStateInformation (data, static_cast<int> (size));
    fixture.settle();

    // Whatever was restored can be saved, and the saved chunk restores.
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    FUZZ_CHECK (saved.getSize() > 8);
    processor.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    fixture.settle();
    return 0;
}
