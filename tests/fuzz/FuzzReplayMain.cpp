#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Replays stored inputs through a fuzz target, as libFuzzer runs one: every file named on the
// command line and every file inside the folders named, in name order. A failing input crashes
// the program, so the test fails with the input's name as the last line printed.
int main (int argc, char** argv)
{
    LLVMFuzzerInitialize (&argc, &argv);

    std::vector<std::filesystem::path> inputs;

    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path path (argv[i]);

        if (std::filesystem::is_directory (path))
        {
            for (const auto& entry : std::filesystem::directory_iterator (path))
                if (entry.is_regular_file())
                    inputs.push_back (entry.path());
        }
        else
        {
            inputs.push_back (path);
        }
    }

    std::sort (inputs.begin(), inputs.end());

    if (inputs.empty())
    {
        std::fprintf (stderr, "no inputs to replay\n");
        return 1;
    }

    for (const auto& input : inputs)
    {
        std::fprintf (stderr, "%s\n", input.filename().c_str());

        std::ifstream stream (input, std::ios::binary);
        const std::vector<char> bytes ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());

        // A copy of exactly the input's size, as libFuzzer hands it over, so reading past it shows.
        std::vector<std::uint8_t> data (bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput (data.data(), data.size());
    }

    // What a host does last: the instances go, then JUCE.
    velmora::fuzz::tearDown();
    std::fprintf (stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
