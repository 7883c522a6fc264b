/*
 * Builds a small instrument from synthesised tones, plays a scripted passage through a fresh
 * Sampler and measures the largest deviation from a stored file. The fixture's SetUp writes the
 * tones and fills the mapping, and renderPassage plays that mapping at one interpolation quality.
 * The test joins a cubic and a linear pass into one buffer, the layout the stored file also has.
 * It does so once for each instruction set the processor supports. Tones, levels, events and block
 * sizes all shape the result, so changing one of them calls for a new reference.
 */
#include "SamplerFixtures.h"

#include "sampler/ResamplingMixer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>
#include <utility>

/*  A fixed passage rendered offline and compared with the render stored in references/: changes
    to the voices' inner loops must keep the sound, allowing only rounding (-100 dB re full
    scale). CORVANTIDE_UPDATE_REFERENCES=1 writes the reference again instead of comparing; do
    that only for a change meant to alter the sound. */

namespace
{
using namespace sampler2;
using namespace sampler2::test;

// An amplitude ratio: 10 to the power of -100 / 20. One step of the 24-bit reference is about
// 1.2e-7, so storing it uses up very little of this.
constexpr double tolerance = 1.0e-5;        // -100 dB
// The length of one pass. The stored file holds two, so a new length makes the old reference fail
// the length check.
constexpr int passageSamples = 20000;       // 0.42 s at 48 kHz

// The folder comes from the build as a macro, so the reference is found whatever the working
// directory is.
juce::File getReferenceFile()
{
    return juce::File (CORVANTIDE_SAMPLER_REFERENCES).getChildFile ("passage.flac");
}

/** A decaying tone with three partials, the right side a shade different from the left, so a
    swapped or dropped channel shows. */
bool writeTone (const juce::File& file, double frequency, int length, double sourceRate, int channels)
{
    // A JUCE FileOutputStream continues at the end of an existing file, so an old one has to go
    // first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer takes over the stream. Its destruction when the function returns completes the
    // file, before a sampler opens it.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), sourceRate,
                                                                          static_cast<unsigned int> (channels), 24, {}, 0));
    if (writer == nullptr)
        return false;

    juce::AudioBuffer<float> buffer (channels, length);

    for (int i = 0; i < length; ++i)
    {
        const auto t = i / sourceRate;
        const auto w = juce::MathConstants<double>::twoPi * frequency * t;
        const auto decay = std::exp (-3.0 * t);

        for (int ch = 0; ch < channels; ++ch)
        {
            // The partials sum to at most 0.8, so the tone cannot clip. Only the first and the
            // fifth are shifted by the channel number, by 0.3 and 1 radian. The second is the same
            // on both sides.
            const auto v = decay * (0.5 * std::sin (w + 0.3 * ch) + 0.2 * std::sin (2.0 * w) + 0.1 * std::sin (5.0 * w + ch));
            buffer.setSample (ch, i, static_cast<float> (v));
        }
    }

    return writer->writeFromAudioSampleBuffer (buffer, 0, length);
}

// Holds the tones and the mapping that both passes share. The sampler is not kept here but made
// anew for each pass.
class RenderReference : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto folder = home.getFolder();
        // Uses EXPECT because an ASSERT returns without a value, which a lambda returning a file
        // cannot do.
        const auto make = [&] (const char* name, double frequency, int length, double sourceRate, int channels)
        {
            auto file = folder.getChildFile (name);
            EXPECT_TRUE (writeTone (file, frequency, length, sourceRate, channels));
            return file;
        };

        // Sources at three rates, mono and stereo, long enough to stream and short enough to end.
        auto low = makePoint (1, make ("low.wav", 130.81, 30000, 48000.0, 2), 30000, 48);
        // The last argument is the MIDI note of the tone's own frequency: 261.63 Hz is 60, and
        // likewise 130.81 Hz is 48, 523.25 Hz is 72 and 1046.5 Hz is 84.
        auto middle = makePoint (2, make ("middle.wav", 261.63, 26000, 44100.0, 1), 26000, 60);
        auto high = makePoint (3, make ("high.wav", 523.25, 50000, 96000.0, 2), 50000, 72);
        auto looped = makePoint (4, make ("loop.wav", 1046.5, 9000, 48000.0, 2), 9000, 84);

        // The sound info is edited as a copy and takes effect only through withSoundInfo, whose
        // result has to be assigned back.
        auto info = looped.getSoundInfo();
        info.loopMode = 1;
        info.loopStartSample = 2000;
        info.loopEndSample = 6000;
        // Shorter than both the 4000-sample loop and the 2000 samples before it, so the fade has
        // material on either side.
        info.loopCrossfadeSamples = 400;
        looped = looped.withSoundInfo (info);

        // The levels decide how high the summed voices peak. Writing a reference fails at a peak
        // of 0.99, so louder settings may need checking there.
        for (auto* p : { &low, &middle, &high, &looped })
            p->playbackLevelDb = -14.0f;

        auto reversed = makePoint (5, make ("reverse.wav", 392.0, 12000, 48000.0, 2), 12000, 67);
        info = reversed.getSoundInfo();
        info.reverse = true;
        // 0.2 s is 9600 of this source's 12000 samples.
        info.startOffsetTimeSeconds = 0.2f;
        reversed = reversed.withSoundInfo (info);
        reversed.playbackLevelDb = -12.0f;

        auto release = makePoint (6, make ("release.wav", 700.0, 4000, 48000.0, 1), 4000, 60);
        release.playbackLevelDb = -10.0f;
        auto pedal = makePoint (7, make ("pedal.wav", 90.0, 20000, 48000.0, 2), 20000, 60);
        pedal.playbackLevelDb = -18.0f;

        auto piano = makeLayer ({ low, middle, high, looped });
        piano.useNoteOnVelocity = true;
        piano.adsr = { 0.005f, 0.3f, 0.6f, 0.08f };

        // Only loud notes reach the reverse layer.
        auto swell = makeLayer ({ reversed }, LayerType::noteOn, "swell");
        swell.minVelocityThreshold = 0.8f;

        auto noteOff = makeLayer ({ release }, LayerType::noteOff, "release");
        noteOff.maxNoteOnTime = 0.3f;

        mapping = MappingState ({ piano, swell, noteOff, makeLayer ({ pedal }, LayerType::pedalDown, "pedal") }, "reference");
    }

    /** Stealing among six voices, bends, both pedal layers, releases, loops and the ends of sounds,
        in host blocks of uneven sizes so that events fall inside them. */
    juce::AudioBuffer<float> renderPassage (int quality)
    {
        // A new sampler for each pass, so no voice, pedal or bend carries over from the one
        // before.
        Sampler sampler (false);
        // Far below the shortest source of 4000 samples, so none of the sounds is covered by its
        // preload alone.
        sampler.getPreloadSettings().preloadSize = 600;
        sampler.setStreamJobSize (1500);
        sampler.interpolationQuality = quality;
        sampler.setStreamingEnabled (false);
        sampler.prepareToPlay (rate, blockSize, 2);
        // The pedal goes down at 5003 and up at 16001, so keys released in between go on sounding.
        // Notes two to seven already make six, and the eighth has to take a voice from another.
        sampler.setMaxVoices (6);
        sampler.setMapping (MappingLoadJob ("reference", mapping, false, true));

        std::vector<std::pair<int, juce::MidiMessage>> events;
        const int notes[] = { 48, 55, 60, 67, 72, 79, 84, 50, 62, 86, 45, 71, 90, 58 };

        for (int i = 0; i < 14; ++i)
        {
            // Runs from 0.35 to 0.95 in a scattered order. The notes 79, 50, 86 and 71 get 0.8 or
            // more and so reach the reverse layer.
            const auto velocity = 0.35f + 0.05f * static_cast<float> ((i * 7) % 13);
            events.push_back ({ 700 + i * 997, juce::MidiMessage::noteOn (1, notes[i], velocity) });
            // Keys stay down for 2500, 4400 or 6300 samples. The second note starts at 1697 and
            // ends at 6097, after the pedal has gone down.
            events.push_back ({ 700 + i * 997 + 2500 + (i % 3) * 1900, juce::MidiMessage::noteOff (1, notes[i]) });
        }

        events.push_back ({ 5003, juce::MidiMessage::controllerEvent (1, 64, 127) });
        events.push_back ({ 9000, juce::MidiMessage::pitchWheel (1, 11000) });
        events.push_back ({ 13000, juce::MidiMessage::pitchWheel (1, 5000) });
        events.push_back ({ 16001, juce::MidiMessage::controllerEvent (1, 64, 0) });
        events.push_back ({ 18000, juce::MidiMessage::pitchWheel (1, 8192) });
        // The loop below walks the events once with a single index, so they must be in time order.
        // They are not pushed that way: the first note-off, at 3200, comes before the second
        // note-on, at 1697. The stable sort keeps events at the same sample in the order they were
        // pushed.
        std::stable_sort (events.begin(), events.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });

        juce::AudioBuffer<float> out (2, passageSamples);
        const int blockSizes[] = { 256, 61, 128, 7, 200, 256, 33 };
        size_t next = 0;

        for (int position = 0, b = 0; position < passageSamples; ++b)
        {
            // The seven sizes add up to 941, so 21 rounds reach 19761 and the last block is cut to
            // the remaining 239 samples.
            const auto n = std::min (passageSamples - position, blockSizes[b % 7]);
            juce::AudioBuffer<float> block (2, n);
            juce::MidiBuffer midi;

            // Events get positions relative to their block. The first note, at 700, falls in the
            // block starting at 652 and lands at offset 48.
            for (; next < events.size() && events[next].first < position + n; ++next)
                midi.addEvent (events[next].second, events[next].first - position);

            // Repeated ahead of each block, so each one is processed with the switch off.
            sampler.setStreamingEnabled (false);
            sampler.processBlock (block, midi);

            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, position, block, ch, 0, n);

            position += n;
        }

        return out;
    }

    // Declared before the mapping and so destroyed after it, as the mapping refers to files in
    // this folder.
    velmora::test::ScopedTestHome home;
    MappingState mapping;
};

TEST_F (RenderReference, OfflinePassageMatchesTheStoredRender)
{
    // Cubic, then linear.
    const auto renderBoth = [this]
    {
        juce::AudioBuffer<float> rendered (2, 2 * passageSamples);

        for (int quality = 1; quality >= 0; --quality)
        {
            const auto pass = renderPassage (quality);

            // Quality 1 goes to the first half and quality 0 to the second. The failure message
            // below relies on this order to name the pass.
            for (int ch = 0; ch < 2; ++ch)
                rendered.copyFrom (ch, (1 - quality) * passageSamples, pass, ch, 0, passageSamples);
        }

        return rendered;
    };

    juce::FlacAudioFormat flac;
    const auto file = getReferenceFile();

    if (const auto* update = std::getenv ("CORVANTIDE_UPDATE_REFERENCES"); update != nullptr && juce::String (update) == "1")
    {
        const auto rendered = renderBoth();
        // Keeps a silent render from becoming the reference, against which later silence would
        // pass.
        ASSERT_GT (rendered.getMagnitude (0, 0, rendered.getNumSamples()), 0.1f);
        ASSERT_LT (rendered.getMagnitude (0, rendered.getNumSamples()), 0.99f) << "the stored render would clip";

        file.getParentDirectory().createDirectory();
        file.deleteFile();
        std::unique_ptr<juce::AudioFormatWriter> writer (flac.createWriterFor (new juce::FileOutputStream (file), rate, 2, 24, {}, 8));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (rendered, 0, rendered.getNumSamples()));
        // Skipping also leaves the test here, so a run that wrote the reference is not reported as
        // a successful comparison. The writer is destroyed on the way out, which completes the
        // file.
        GTEST_SKIP() << "wrote " << file.getFullPathName();
    }

    // The reader takes over the stream, and the true argument has the stream deleted if it cannot
    // be opened as FLAC.
    std::unique_ptr<juce::AudioFormatReader> reader (flac.createReaderFor (new juce::FileInputStream (file), true));
    ASSERT_NE (reader, nullptr) << "no reference at " << file.getFullPathName();
    ASSERT_EQ (reader->lengthInSamples, 2 * passageSamples);
    ASSERT_EQ (reader->numChannels, 2u);

    juce::AudioBuffer<float> reference (2, 2 * passageSamples);
    ASSERT_TRUE (reader->read (&reference, 0, reference.getNumSamples(), 0, true, true));

    // Every implementation of the voices' inner loop this processor can run.
    const auto inUse = ResamplingMixer::getInstructionSet();

    using Set = ResamplingMixer::InstructionSet;

    for (const auto& [set, name] : { std::pair { Set::sse2, "SSE2" }, std::pair { Set::avx2, "AVX2" }, std::pair { Set::avx512, "AVX-512" } })
    {
        // A refused set is passed over, so how many renders are compared depends on the machine.
        if (! ResamplingMixer::setInstructionSet (set))
            continue;

        const auto rendered = renderBoth();

        for (int ch = 0; ch < 2; ++ch)
        {
            double worst = 0.0;
            int where = 0;

            for (int i = 0; i < rendered.getNumSamples(); ++i)
            {
                const auto difference = std::abs (static_cast<double> (rendered.getSample (ch, i)) - reference.getSample (ch, i));

                // Strictly greater, so the first sample with the largest difference is the one
                // reported.
                if (difference > worst)
                {
                    worst = difference;
                    where = i;
                }
            }

            // The floor of 1e-30 keeps the logarithm finite when both renders are identical.
            // EXPECT lets the other channels and sets run, and lets the test reach the line that
            // restores the instruction set.
            EXPECT_LE (worst, tolerance) << name << ": channel " << ch << " differs by " << 20.0 * std::log10 (std::max (worst, 1.0e-30))
                                         << " dB at sample " << where << (where >= passageSamples ? " (linear)" : " (cubic)");
        }
    }

    // The choice is static and outlives this test, so the set found at the start is put back for
    // whatever runs next.
    ResamplingMixer::setInstructionSet (inUse);
}
} // namespace
