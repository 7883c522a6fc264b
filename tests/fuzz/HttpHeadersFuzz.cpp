#include "FuzzSupport.h"

#include "instrument/downloads/HttpTransfer.h"

#include <vector>

// The heads of download servers' answers, line by line as libcurl hands them over: each line
// in a buffer of exactly its own size, so reading past it shows.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    velmora::fuzz::initialiseEnvironment();
    velmora::fuzz::tearDownAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    std::string_view rest (reinterpret_cast<const char*> (data), size);
    HttpTransfer::Answer answer;

    while (! rest.empty())
    {
        const auto end = rest.find ('\n');
        const auto line = rest.substr (0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix (line.size());

        const std::vector<char> copy (line.begin(), line.end());
        HttpTransfer::readHeaderLine (answer, copy.data(), copy.size());

        // The download's decisions rely on these: -1 means absent, anything else was read as given.
        FUZZ_CHECK (answer.contentLength >= -1);
        FUZZ_CHECK (answer.rangeStart >= -1);
        FUZZ_CHECK (answer.rangeTotal >= -1);
    }

    return 0;
}
