#include "FuzzSupport.h"

#include "sampler/Sampler.h"
#include "support/MappingFixtures.h"

#include <cmath>

// Mapping files: the JSON reader, the writer on whatever it accepts, and the engine playing the
// result. The inputs' sounds are the two short files of the scratch folder ("a.wav", "b.wav").
namespace
{
using namespace sampler2;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

struct Fixture
{
    Fixture()
    {
        velmora::test::writeNoteSine (folder.getChildFile ("a.wav"), 60, 0.2, 0.5f, sampleRate);
        velmora::test::writeNoteSine (folder.getChildFile ("b.wav"), 72, 0.1, 0.5f, 44100.0);
        mappingFile.replaceWithText ("{}");

        sampler.getPreloadSettings().preloadSize = 20000;
        sampler.setStreamingEnabled (false);
        sampler.prepareToPlay (sampleRate, blockSize, 2);

        // Every key at a few velocities, the pedals down and up, and bends both ways.
        for (int note = 0; note < 128; note += 5)
            firstBlock.addEvent (juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (1 + note % 127)), note % blockSize);

        firstBlock.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 10);
        firstBlock.addEvent (juce::MidiMessage::pitchWheel (1, 16383), 20);
        laterBlock.addEvent (juce::MidiMessage::pitchWheel (1, 0), 0);
        laterBlock.addEvent (juce::MidiMessage::controllerEvent (1, 64, 0), 30);

        for (int note = 0; note < 128; note += 5)
            laterBlock.addEvent (juce::MidiMessage::noteOff (1, note), 40);
    }

    const juce::File folder = velmora::fuzz::getScratchFolder ("mapping");
    const juce::File mappingFile = folder.getChildFile ("mapping.sm2");
    Sampler sampler { false };
    juce::MidiBuffer firstBlock, laterBlock;
    juce::AudioBuffer<float> block { 2, blockSize };
};

Fixture* fixture = nullptr;

std::string write (const MappingState& state)
{
    return velmora::toJSON (state.toJSON ({ false, fixture->mappingFile, false }));
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fixture = velmora::fuzz::makeFixture<Fixture>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    std::optional<MappingState> state;

    try
    {
        state = MappingState::fromJSON (velmora::parseJSON ({ reinterpret_cast<const char*> (data), size }),
                                        fixture->mappingFile);
    }
    catch (const std::exception&)   // FileBackedMapping refuses the file for any of these
    {
        return 0;
    }

    // What was read once reads again from its written form, and writes the same again.
    const auto written = write (*state);
    const auto reread = MappingState::fromJSON (velmora::parseJSON (written), fixture->mappingFile);
    FUZZ_CHECK (write (reread) == written);

    auto& sampler = fixture->sampler;
    sampler.setMapping (MappingLoadJob ("fuzz", *state, false, true));

    for (int b = 0; b < 4; ++b)
    {
        fixture->block.clear();
        sampler.processBlock (fixture->block, b == 0 ? fixture->firstBlock : b == 2 ? fixture->laterBlock : juce::MidiBuffer());

        for (int c = 0; c < fixture->block.getNumChannels(); ++c)
            for (int i = 0; i < blockSize; ++i)
                FUZZ_CHECK (std::isfinite (fixture->block.getSample (c, i)));
    }

    sampler.getMappingManager().processHandedBack();
    return 0;
}
