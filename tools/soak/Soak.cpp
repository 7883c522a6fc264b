/*  Soak: the product's processor plays the demo piano in real time for a long while, with random
    notes and pedal, random automation of every host parameter, preset loads and mapping swaps,
    and reports its resident size over time and its slowest block against the block's budget.

    corvantide_soak --piano DIR [--minutes M] [--block N] [--report SECONDS]

    DIR is a mappings folder holding the demo piano (scripts/make-demo-piano --out DIR). Exits
    with 1 when the anonymous resident size (heap and stacks, what a leak grows) grew by 1 % or
    more after the first minute, or when a block took longer than its budget.

    The anonymous size rises and falls by a few per cent as mappings are swapped and the
    allocator keeps or returns freed memory, so growth compares the highest value of the last
    minute with the highest of the second: a leak lifts every peak. The heap in use (what the
    allocator has handed out and not had back) is shown beside it, and the whole resident
    size, which also holds mapped code and files that the system pages out and in again. Each
    block's time is shown as wall time (what a sound card waits for) and as the audio thread's
    own processor time, which leaves out the time other programs held the core.
*/
#include "instrument/CorvantideProcessor.h"
#include "support/MappingFixtures.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <optional>
#include <random>
#include <thread>
#include <time.h>

#include <unistd.h>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

struct Options
{
    juce::File piano;
    double minutes = 10.0;
    int blockSize = 256;
    double reportSeconds = 10.0;
};

std::optional<Options> parseArguments (int argc, char** argv)
{
    Options options;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String name (argv[i]), value (argv[i + 1]);

        if (name == "--piano")          options.piano = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (name == "--minutes")   options.minutes = value.getDoubleValue();
        else if (name == "--block")     options.blockSize = value.getIntValue();
        else if (name == "--report")    options.reportSeconds = value.getDoubleValue();
        else                            return std::nullopt;
    }

    if (! options.piano.getChildFile ("demo piano/piano.sm2").existsAsFile() || options.minutes <= 0.0
        || options.blockSize <= 0 || options.reportSeconds <= 0.0)
        return std::nullopt;

    return options;
}

struct Resident
{
    double total = 0.0, anonymous = 0.0, heapInUse = 0.0;    // bytes
};

/** The resident sizes from /proc/self/status (VmRSS and RssAnon, in kB there). */
Resident getResident()
{
    Resident resident;
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/self/status").loadFileAsString());

    for (const auto& line : lines)
    {
        const auto kilobytes = line.fromFirstOccurrenceOf (":", false, false).trim().getDoubleValue() * 1024.0;

        if (line.startsWith ("VmRSS:"))
            resident.total = kilobytes;
        else if (line.startsWith ("RssAnon:"))
            resident.anonymous = kilobytes;
    }

    const auto heap = mallinfo2();
    resident.heapInUse = static_cast<double> (heap.uordblks + heap.hblkhd);
    return resident;
}

/** The calling thread's processor time in seconds; a vDSO call, fit for the audio thread. */
double getThreadSeconds() noexcept
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) * 1.0e-9;
}

/** The highest value seen in each minute of the run. */
struct MinutePeaks
{
    void add (double elapsedMs, double value)
    {
        const auto minute = static_cast<size_t> (elapsedMs / 60000.0);

        if (peaks.size() <= minute)
            peaks.resize (minute + 1, 0.0);

        peaks[minute] = std::max (peaks[minute], value);
    }

    /** The last whole minute's peak against the second minute's, in per cent; 0 before three
        minutes have passed. */
    double growth (double totalMs) const
    {
        const auto lastWhole = static_cast<size_t> (totalMs / 60000.0);

        if (lastWhole < 3 || peaks.size() < lastWhole || peaks[1] <= 0.0)
            return 0.0;

        return (peaks[lastWhole - 1] / peaks[1] - 1.0) * 100.0;
    }

    double second() const  { return peaks.size() > 1 ? peaks[1] : 0.0; }
    double last (double totalMs) const
    {
        const auto lastWhole = static_cast<size_t> (totalMs / 60000.0);
        return lastWhole >= 1 && peaks.size() >= lastWhole ? peaks[lastWhole - 1] : 0.0;
    }

    std::vector<double> peaks;
};

/** A home of its own whose settings name the piano's folder as the mappings folder. */
juce::File makeHome (const juce::File& piano)
{
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("corvantide-soak-" + juce::String (::getpid()));
    const auto config = home.getChildFile (".config"), data = home.getChildFile (".local/share");
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8(), 1);

    const auto configFolder = config.getChildFile ("velmora").getChildFile ("corvantide piano tavik");
    configFolder.createDirectory();
    juce::PropertiesFile settings (configFolder.getChildFile ("config"), {});
    settings.setValue ("customSamplePath", piano.getFullPathName());
    settings.save();
    return home;
}

//==============================================================================
/** The audio thread: blocks at the pace of a sound card, each with random notes and automation. */
class AudioThread
{
public:
    AudioThread (CorvantideProcessor& p, int size) : processor (p), blockSize (size)
    {
        midi.ensureSize (4096);
        held.reserve (64);
    }

    void run (const std::atomic<bool>& stop)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        const auto blockSeconds = blockSize / sampleRate;
        const auto& parameters = processor.getParameters();
        auto next = std::chrono::steady_clock::now();
        const juce::ScopedNoDenormals noDenormals;

        while (! stop.load())
        {
            midi.clear();
            addNotes();

            // A host's automation lane: each parameter moves now and then, inside the block.
            for (auto* p : parameters)
                if (p != processor.getBypassParameter() && uniform (random) < 1.0 / 64.0)
                    p->setValue (static_cast<float> (uniform (random)));

            const auto start = std::chrono::steady_clock::now();
            const auto startCpu = getThreadSeconds();
            processor.processBlock (buffer, midi);
            const auto cpuSeconds = getThreadSeconds() - startCpu;
            const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

            worstBlockSeconds.store (std::max (worstBlockSeconds.load(), seconds));
            intervalWorstSeconds.store (std::max (intervalWorstSeconds.load(), seconds));
            worstCpuSeconds.store (std::max (worstCpuSeconds.load(), cpuSeconds));
            intervalWorstCpuSeconds.store (std::max (intervalWorstCpuSeconds.load(), cpuSeconds));

            if (seconds > blockSeconds)
                ++blocksOverBudget;

            ++blocks;
            peak.store (std::max (peak.load(), buffer.getMagnitude (0, blockSize)));

            next += std::chrono::microseconds (static_cast<long> (blockSeconds * 1.0e6));
            std::this_thread::sleep_until (next);
        }
    }

    std::atomic<double> worstBlockSeconds { 0.0 }, intervalWorstSeconds { 0.0 }, worstCpuSeconds { 0.0 }, intervalWorstCpuSeconds { 0.0 };
    std::atomic<long> blocks { 0 }, blocksOverBudget { 0 };
    std::atomic<float> peak { 0.0f };

private:
    void addNotes()
    {
        if (uniform (random) < 0.15)
        {
            const auto note = std::uniform_int_distribution<int> (21, 108) (random);
            const auto at = std::uniform_int_distribution<int> (0, blockSize - 1) (random);
            midi.addEvent (juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (20 + random() % 107)), at);

            if (held.size() < held.capacity())
                held.push_back (note);
        }

        if (held.size() > 12 || (! held.empty() && uniform (random) < 0.1))
        {
            midi.addEvent (juce::MidiMessage::noteOff (1, held.front()), 0);
            held.erase (held.begin());
        }

        if (uniform (random) < 0.002)
        {
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, pedalDown ? 0 : 127), 0);
            pedalDown = ! pedalDown;
        }
    }

    CorvantideProcessor& processor;
    const int blockSize;
    juce::MidiBuffer midi;
    std::mt19937 random { 17 };
    std::uniform_real_distribution<double> uniform { 0.0, 1.0 };
    std::vector<int> held;
    bool pedalDown = false;
};
} // namespace

int main (int argc, char** argv)
{
    const auto options = parseArguments (argc, argv);

    if (! options.has_value())
    {
        std::cerr << "usage: corvantide_soak --piano DIR [--minutes M] [--block N] [--report SECONDS]\n"
                     "DIR holds the demo piano (scripts/make-demo-piano --out DIR)" << std::endl;
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    const auto home = makeHome (options->piano);

    // The other mapping of the swaps: small sines in the soak's own home.
    const auto sines = velmora::test::writeSineMapping (home.getChildFile ("sines"), "sines", { 36, 48, 60, 72, 84 }, "sines", 2.0);
    const auto demo = options->piano.getChildFile ("demo piano/piano.sm2");

    auto processor = std::make_unique<CorvantideProcessor>();
    processor->getParameter ("maxVoices")->setUserValue (128.0f);
    processor->setRateAndBufferSizeDetails (sampleRate, options->blockSize);
    processor->prepareToPlay (sampleRate, options->blockSize);

    const auto pump = [] (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); };
    const auto loadEnd = juce::Time::getMillisecondCounter() + 60000;

    while ((! processor->getSampler().getLastSavedMapping().has_value() || processor->getSampler().isLoadingMapping())
           && juce::Time::getMillisecondCounter() < loadEnd)
        pump (10);

    if (! processor->getSampler().getLastSavedMapping().has_value())
    {
        std::cerr << "the demo piano did not load" << std::endl;
        return 1;
    }

    AudioThread audio (*processor, options->blockSize);
    std::atomic<bool> stop { false };
    std::thread audioThread ([&] { audio.run (stop); });

    std::mt19937 random (29);
    std::uniform_real_distribution<float> uniform (0.0f, 1.0f);
    const auto budgetSeconds = options->blockSize / sampleRate;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    const auto totalMs = options->minutes * 60000.0;
    auto nextReportMs = options->reportSeconds * 1000.0, nextPresetMs = 3000.0, nextSwapMs = 20000.0;
    MinutePeaks anonymousPeaks, heapPeaks;
    bool onDemo = true;
    int presetLoads = 0, swaps = 0;

    std::printf ("%8s %10s %10s %10s %14s %14s %12s\n", "seconds", "rss MB", "anon MB", "heap MB", "worst block", "worst cpu", "over budget");

    for (;;)
    {
        pump (20);
        const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - startMs;

        if (elapsedMs >= nextPresetMs)
        {
            // A preset: every parameter somewhere, applied at once or by the next block.
            auto preset = processor->createPreset ("soak", false);

            for (auto& state : preset.paramStates)
                if (state.uid != "bypass" && state.uid != "maxVoices" && state.uid != "midiChannel")
                    if (auto* p = processor->getParameter (juce::String (state.uid)))
                        state.value = p->convertFrom0to1 (uniform (random), true);

            processor->requestPresetLoad (preset, uniform (random) < 0.5f);
            ++presetLoads;
            nextPresetMs += 2000.0 + 4000.0 * uniform (random);
        }

        if (elapsedMs >= nextSwapMs)
        {
            onDemo = ! onDemo;

            if (auto mapping = processor->getMappingFileManager().getMapping (onDemo ? demo : sines))
                processor->getMappingFileAttachment().loadMapping ({}, std::move (*mapping));

            ++swaps;
            nextSwapMs += 15000.0 + 15000.0 * uniform (random);
        }

        if (elapsedMs >= nextReportMs || elapsedMs >= totalMs)
        {
            const auto resident = getResident();
            anonymousPeaks.add (elapsedMs, resident.anonymous);
            heapPeaks.add (elapsedMs, resident.heapInUse);

            std::printf ("%8.0f %10.1f %10.2f %10.2f %11.0f us %11.0f us %12ld\n", elapsedMs / 1000.0, resident.total / 1.0e6,
                         resident.anonymous / 1.0e6, resident.heapInUse / 1.0e6, audio.intervalWorstSeconds.exchange (0.0) * 1.0e6,
                         audio.intervalWorstCpuSeconds.exchange (0.0) * 1.0e6, audio.blocksOverBudget.load());
            std::fflush (stdout);
            // After a stall (the machine, not the soak) one line, not one for each missed report.
            while (nextReportMs <= elapsedMs)
                nextReportMs += options->reportSeconds * 1000.0;
        }

        if (elapsedMs >= totalMs)
            break;
    }

    stop = true;
    audioThread.join();

    const auto growth = anonymousPeaks.growth (totalMs);
    const auto worst = audio.worstBlockSeconds.load(), worstCpu = audio.worstCpuSeconds.load();

    std::printf ("\nblocks %ld of %d samples, budget %.0f us; %d preset loads, %d mapping swaps; output peak %.3f\n",
                 audio.blocks.load(), options->blockSize, budgetSeconds * 1.0e6, presetLoads, swaps, audio.peak.load());
    std::printf ("anonymous resident, highest in the second minute %.2f MB, in the last %.2f MB: growth %.2f %% (limit 1 %%)\n",
                 anonymousPeaks.second() / 1.0e6, anonymousPeaks.last (totalMs) / 1.0e6, growth);
    std::printf ("heap in use, highest in the second minute %.2f MB, in the last %.2f MB: growth %.2f %%\n",
                 heapPeaks.second() / 1.0e6, heapPeaks.last (totalMs) / 1.0e6, heapPeaks.growth (totalMs));
    std::printf ("worst block %.0f us, %.1f %% of its budget (processor time %.0f us, %.1f %%); %ld blocks over budget\n",
                 worst * 1.0e6, worst / budgetSeconds * 100.0, worstCpu * 1.0e6, worstCpu / budgetSeconds * 100.0,
                 audio.blocksOverBudget.load());

    processor.reset();
    home.deleteRecursively();

    const auto grew = growth >= 1.0;
    return grew || worst > budgetSeconds ? 1 : 0;
}
