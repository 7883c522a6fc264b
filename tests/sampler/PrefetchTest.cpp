#include "sampler/Prefetch.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace sampler2;

// A prefetch that counted lines from the range's start missed the last line of every range
// that does not start on one: an object's last fields, a source window's last samples.
TEST (PrefetchTest, EveryLineHoldingAByteOfTheRangeIsAskedForOnce)
{
    alignas (64) static const char memory[512] {};

    struct Case
    {
        size_t offset, bytes;
        std::vector<size_t> lines;     // offsets of the lines asked for
    };

    for (const auto& c : std::vector<Case> {
             { 0, 0, {} },
             { 0, 1, { 0 } },
             { 0, 64, { 0 } },
             { 0, 65, { 0, 64 } },
             { 48, 64, { 0, 64 } },
             { 63, 2, { 0, 64 } },
             { 64, 64, { 64 } },
             { 100, 300, { 64, 128, 192, 256, 320, 384 } } })
    {
        std::vector<size_t> lines;
        forEachCacheLine (memory + c.offset, c.bytes, [&] (const char* line) { lines.push_back (static_cast<size_t> (line - memory)); });
        EXPECT_EQ (lines, c.lines) << c.offset << " + " << c.bytes;
    }
}

} // namespace
