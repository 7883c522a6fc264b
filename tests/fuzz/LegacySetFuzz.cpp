#include "FuzzSupport.h"

#include "sampler/SampleMapConverter.h"
#include "support/MappingFixtures.h"

#include <condition_variable>
#include <mutex>

// Legacy set files converted as the library converts them: the set beside a WAV monolith, the
// converter's own thread, and the mapping it writes.
namespace
{
using namespace sampler2;

class Outcome : public SampleMapConverter::Listener
{
public:
    void conversionFinished (const juce::File&, const FileBackedMapping&) override    { tell (true); }
    void conversionFailed (const juce::File&, const juce::String& reason) override
    {
        // CORVANTIDE_FUZZ_VERBOSE tells why, when a stored input does not get as far as it should.
        if (std::getenv ("CORVANTIDE_FUZZ_VERBOSE") != nullptr)
            std::fprintf (stderr, "conversion failed: %s\n", reason.toRawUTF8());

        tell (false);
    }

    /** The outcome of the conversion queued last; nothing when the converter never tells. */
    std::optional<bool> await()
    {
        std::unique_lock<std::mutex> lock (mutex);
        condition.wait_for (lock, std::chrono::seconds (30), [this] { return outcome.has_value(); });
        return std::exchange (outcome, std::nullopt);
    }

private:
    void tell (bool finished)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        outcome = finished;
        condition.notify_all();
    }

    std::mutex mutex;
    std::condition_variable condition;
    std::optional<bool> outcome;
};

struct Fixture
{
    Fixture()
    {
        velmora::test::writeNoteSine (folder.getChildFile ("mono.wav"), 60, 0.5, 0.5f, 48000.0);
        converter.addListener (&outcome);
    }

    ~Fixture()
    {
        converter.removeListener (&outcome);
    }

    const juce::File folder = velmora::fuzz::getScratchFolder ("set");
    const juce::File setFile = folder.getChildFile ("piano.vlmr");
    const juce::File mappingFile = folder.getChildFile ("piano.sm2");
    Outcome outcome;
    SampleMapConverter converter;
};

Fixture* fixture = nullptr;

juce::StringArray listFolder()
{
    juce::StringArray names;

    for (const auto& file : fixture->folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (file.getFileName());

    names.sort (false);
    return names;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fixture = velmora::fuzz::makeFixture<Fixture>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    auto& f = *fixture;
    f.mappingFile.deleteFile();
    velmora::fuzz::writeFile (f.setFile, data, size);

    f.converter.queueConversion (f.setFile);
    const auto finished = f.outcome.await();
    FUZZ_CHECK (finished.has_value());

    // The listener hears before the converter lets go of what it made; the thread ends once
    // the queue is empty, so nothing of this input is still being freed by the next one.
    FUZZ_CHECK (f.converter.waitForThreadToExit (10000));

    // The converter writes the mapping beside the set, and nothing else; a failure leaves nothing.
    if (*finished)
    {
        FUZZ_CHECK (listFolder() == juce::StringArray ({ "mono.wav", "piano.sm2", "piano.vlmr" }));

        std::string error;
        const auto mapping = FileBackedMapping::load (f.mappingFile, &error);

        if (! mapping.has_value())
            std::fprintf (stderr, "%s\n", error.c_str());

        FUZZ_CHECK (mapping.has_value());
    }
    else
    {
        FUZZ_CHECK (listFolder() == juce::StringArray ({ "mono.wav", "piano.vlmr" }));
    }

    return 0;
}
