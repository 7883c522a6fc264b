#include "FuzzSupport.h"

#include "webui/WebView.h"
#include "webui/helper/WebViewProtocol.h"

#include <thread>

/*  The helper's side of the web view's socket: any bytes, split into frames by the host and
    handled as the helper's messages. A stand-in helper program sends the input, then ends; the
    view has functions bound and scripts waiting for results, so calls and results find them.
    The frame splitter is also checked on its own: the frames it gives do not depend on how the
    stream was cut, and written again they are the bytes it consumed.
*/
namespace
{
using velmora::Value;
namespace webview = velmora::webview;

struct Lost : velmora::WebView::Listener
{
    void webViewEngineLost (velmora::WebView&, const std::string&) override { lost = true; }
    bool lost = false;
};

juce::File framesFile;

std::vector<webview::Frame> splitInPieces (std::string_view bytes, std::string_view pieceSizes, size_t& consumed, bool& broken)
{
    webview::FrameReader reader;
    std::vector<webview::Frame> frames;
    size_t position = 0, piece = 0;

    while (position < bytes.size())
    {
        const auto size = pieceSizes.empty() ? bytes.size()
                                             : 1 + static_cast<size_t> (static_cast<unsigned char> (pieceSizes[piece++ % pieceSizes.size()]));
        const auto take = std::min (size, bytes.size() - position);
        reader.append (bytes.data() + position, take);
        position += take;

        while (auto frame = reader.next())
            frames.push_back (std::move (*frame));
    }

    consumed = 0;

    for (const auto& frame : frames)
        consumed += 5 + frame.body.size();

    broken = reader.isBroken();
    return frames;
}

void checkSplitter (std::string_view bytes)
{
    size_t wholeConsumed = 0, cutConsumed = 0;
    bool wholeBroken = false, cutBroken = false;
    const auto whole = splitInPieces (bytes, {}, wholeConsumed, wholeBroken);
    const auto cut = splitInPieces (bytes, bytes.substr (0, 16), cutConsumed, cutBroken);

    FUZZ_CHECK (whole.size() == cut.size() && wholeBroken == cutBroken);
    std::string written;

    for (size_t i = 0; i < whole.size(); ++i)
    {
        FUZZ_CHECK (whole[i].type == cut[i].type && whole[i].body == cut[i].body);
        written += webview::makeFrame (whole[i].type, whole[i].body);
    }

    FUZZ_CHECK (written == bytes.substr (0, wholeConsumed));
}
} // namespace

// The web view's hook for test programs: the stand-in lies beside this program, in the fuzz
// build and the regular one alike.
namespace velmora::webview
{
juce::File getHelperForTests()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
               .getSiblingFile ("corvantide-fuzz-frames-helper");
}
} // namespace velmora::webview

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    velmora::fuzz::initialiseEnvironment();
    framesFile = velmora::fuzz::getScratchFolder ("webview").getChildFile ("frames");
    setenv ("CORVANTIDE_FUZZ_HELPER_FRAMES", framesFile.getFullPathName().toRawUTF8(), 1);
    velmora::fuzz::tearDownAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    const std::string_view bytes (reinterpret_cast<const char*> (data), size);
    checkSplitter (bytes);

    velmora::fuzz::writeFile (framesFile, data, size);

    velmora::WebView::Options options;
    options.fetchResource = [] (const std::string& path) -> std::optional<velmora::WebView::Options::Resource>
    {
        if (path == "/")
            return velmora::WebView::Options::Resource { { 'o', 'k' }, "text/html" };

        return std::nullopt;
    };

    velmora::WebView view (options);
    FUZZ_CHECK (view.hasLiveEngine());

    view.bind ("echo", [] (const Value& args) { return args; });
    view.bind ("fails", [] (const Value&) -> Value { throw std::runtime_error ("refused"); });
    view.bind ("unbinds", [&view] (const Value&) { view.unbind ("echo"); return Value(); });

    int results = 0;

    for (int i = 0; i < 3; ++i)
        view.evaluateJavascript ("1", [&results] (const std::string&, const Value&) { ++results; });

    Lost listener;
    view.addListener (&listener);

    // However the helper talks, the view notices that it has gone.
    const auto giveUp = juce::Time::getMillisecondCounter() + 10000;

    while (! listener.lost && juce::Time::getMillisecondCounter() < giveUp)
    {
        velmora::fuzz::dispatchPendingMessages();
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }

    FUZZ_CHECK (listener.lost && ! view.hasLiveEngine());

    // Every script's handler is called once: with the result, or when the engine went.
    FUZZ_CHECK (results == 3);
    view.removeListener (&listener);
    return 0;
}
