/*
 * Measures what checking untrusted-size text costs beside plain parsing, once for JSON and once
 * for XML. Each benchmark builds its text in memory before the timed loop, from a sound count
 * given as the argument, so only the check or parse is timed. The two cases of a format get
 * identical content for the same count, which makes their times and byte rates directly
 * comparable. No file is read or written here; the paths are only strings in the text.
 */
#include "framework/DynamicValue.h"
#include "framework/XMLInput.h"
#include "sampler/MappingState.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace sampler2;

/** The JSON of a mapping with this many sounds, as a mapping file holds it. */
std::string mappingText (int numSounds)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("corvantide-check-benchmark");
    std::vector<SoundPoint> points;

    for (int id = 1; id <= numSounds; ++id)
    {
        SoundInfo info;
        // The two remainders repeat together every 176 ids, so 100 sounds name 100 different
        // files, while 10000 sounds share 176: id 177 gives "velocity 1/note 1.wav" again, as id 1
        // does.
        info.file = folder.getChildFile ("velocity " + juce::String (id % 16) + "/note " + juce::String (id % 88) + ".wav");
        info.sourceStartSample = info.playbackStartSample = id * 1000;
        info.sourceEndSample = info.playbackEndSample = id * 1000 + 48000;

        auto point = SoundPoint (id, info);
        // Wraps to stay within MIDI's 0 to 127: id 128 becomes note 0.
        point.pointMidiNote = id % 128;
        points.push_back (point);
    }

    const MappingState state ({ Layer ("notes", "#000000").withNoteGroups ({ LayerNoteGroup (std::move (points)) }) }, "benchmark");
    return velmora::toJSON (state.toJSON ({ false, folder.getChildFile ("benchmark.sm2"), false }));
}

/** A legacy set's XML as JUCE writes it, with this many sounds. */
std::string setText (int numSounds)
{
    juce::XmlElement set ("set");
    set.setAttribute ("name", "Grand");
    set.setAttribute ("monolithpath", "grand.flac");
    // Each parent element owns the children it creates, so these raw pointers stay valid while set
    // lives and must not be deleted.
    auto* sounds = set.createNewChildElement ("layer")->createNewChildElement ("multi")->createNewChildElement ("sounds");

    for (int i = 0; i < numSounds; ++i)
    {
        auto* sound = sounds->createNewChildElement ("sound");
        // The quotes inside the path are written as entities, so the text also exercises escaped
        // attribute values.
        sound->setAttribute ("path", "samples/\"note\" " + juce::String (i) + ".wav");
        sound->setAttribute ("monolithStartSample", i * 48000);
        // Computed in int: 10000 sounds end at 480000000, but a count above 44739 would overflow.
        sound->setAttribute ("monolithEndSample", (i + 1) * 48000);
        sound->setAttribute ("usingMonolith", 1);
        // Sound 100 gets "12|100".
        sound->createNewChildElement ("point")->setAttribute ("noteVel", juce::String (i % 88) + "|" + juce::String (i % 127));
    }

    return set.toString().toStdString();
}

//==============================================================================
// The nesting check's share of reading a mapping: parseJSON against the library's parser alone.
void BM_parseJSON (benchmark::State& state)
{
    const auto text = mappingText (static_cast<int> (state.range (0)));

    for (auto _ : state)
        benchmark::DoNotOptimize (velmora::parseJSON (text));

    state.SetBytesProcessed (state.iterations() * static_cast<int64_t> (text.size()));
}

// Subtract this time from BM_parseJSON's at the same count to get what parseJSON adds.
void BM_parseJSONWithoutCheck (benchmark::State& state)
{
    const auto text = mappingText (static_cast<int> (state.range (0)));

    for (auto _ : state)
        benchmark::DoNotOptimize (velmora::Value::parse (text));

    state.SetBytesProcessed (state.iterations() * static_cast<int64_t> (text.size()));
}

// The XML check against JUCE's parse of the same legacy set.
void BM_checkXMLInput (benchmark::State& state)
{
    const auto text = setText (static_cast<int> (state.range (0)));
    const velmora::XMLInputLimits limits { 16 * 1024 * 1024 };

    for (auto _ : state)
        velmora::checkXMLInput (text, limits);

    state.SetBytesProcessed (state.iterations() * static_cast<int64_t> (text.size()));
}

void BM_parseXMLWithJUCE (benchmark::State& state)
{
    // Converted to a juce::String before the loop, so the conversion is not timed as parsing.
    const auto text = juce::String (setText (static_cast<int> (state.range (0))));

    for (auto _ : state)
        benchmark::DoNotOptimize (juce::parseXML (text));

    // Leaves out the terminating null, as text.size() does in BM_checkXMLInput, so both rates
    // count the same bytes.
    state.SetBytesProcessed (state.iterations() * static_cast<int64_t> (text.getNumBytesAsUTF8()));
}
} // namespace

// Keep the counts equal within each pair, or the comparison no longer holds.
BENCHMARK (BM_parseJSON)->Arg (100)->Arg (10000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_parseJSONWithoutCheck)->Arg (100)->Arg (10000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_checkXMLInput)->Arg (100)->Arg (10000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_parseXMLWithJUCE)->Arg (100)->Arg (10000)->Unit (benchmark::kMicrosecond);
