#include "sampler/Prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace sampler2;

// A prefetch that counted lines from the range's start missed the last line of every range
// that does not start on one: an object's last fields, a source window's last samples. And one
// that stopped at the range's last line made as many prefetches as the range's place gave,
// a count the branch predictor cannot know for objects that lie differently.
TEST (PrefetchTest, EveryLineHoldingAByteIsAskedForOnceAndTheCountFollowsTheLengthOnly)
{
    alignas (64) static const char memory[1024] {};
    constexpr size_t lineSize = 64;

    for (const auto bytes : { 0, 1, 2, 63, 64, 65, 300, 552 })
    {
        std::optional<size_t> count;

        for (size_t offset = 0; offset < lineSize; ++offset)
        {
            std::vector<size_t> lines;
            forEachCacheLine (memory + offset, static_cast<size_t> (bytes),
                              [&] (const char* line) { lines.push_back (static_cast<size_t> (line - memory)); });

            const auto context = std::to_string (offset) + " + " + std::to_string (bytes);
            std::vector<size_t> holding;

            for (auto line = offset / lineSize * lineSize; bytes > 0 && line < offset + static_cast<size_t> (bytes); line += lineSize)
                holding.push_back (line);

            ASSERT_GE (lines.size(), holding.size()) << context;
            EXPECT_LE (lines.size(), holding.size() + 1) << context;
            EXPECT_TRUE (std::equal (holding.begin(), holding.end(), lines.begin())) << context;

            for (size_t i = 1; i < lines.size(); ++i)
                EXPECT_EQ (lines[i], lines[i - 1] + lineSize) << context;

            EXPECT_EQ (lines.size(), count.value_or (lines.size())) << context;
            count = lines.size();
        }
    }
}

// A player's state is asked for without the lines only its envelope's steps read, and those
// lines a stage later when it steps: together every line once, and none left out that holds a
// byte outside the part.
TEST (PrefetchTest, AnObjectsLinesLeftOutAreThoseWhollyInThePartAndAreAskedForByThePartAlone)
{
    struct alignas (64) Object { char bytes[640]; };
    static const Object object {};
    constexpr size_t lineSize = 64;

    struct Case { size_t bytes, begin, end; };

    for (const auto& c : { Case { 576, 16, 128 }, Case { 576, 64, 128 }, Case { 576, 10, 60 }, Case { 640, 100, 400 },
                           Case { 200, 0, 64 }, Case { 300, 128, 300 } })
    {
        const auto context = std::to_string (c.begin) + " to " + std::to_string (c.end) + " of " + std::to_string (c.bytes);
        const auto* begin = object.bytes + c.begin;
        const auto* end = object.bytes + c.end;
        std::vector<size_t> asked, later;
        forEachLineOfStart<false> (&object, c.bytes, begin, end, [&] (const char* line) { asked.push_back (static_cast<size_t> (line - object.bytes)); });
        forEachLineOfStart<true> (&object, c.end, begin, end, [&] (const char* line) { later.push_back (static_cast<size_t> (line - object.bytes)); });

        for (size_t line = 0; line < c.bytes; line += lineSize)
        {
            const auto wholly = c.begin <= line && line + lineSize <= c.end;
            EXPECT_EQ (std::count (asked.begin(), asked.end(), line), wholly ? 0 : 1) << context << ", line at " << line;
            EXPECT_EQ (std::count (later.begin(), later.end(), line), wholly ? 1 : 0) << context << ", line at " << line;
        }

        EXPECT_EQ (asked.size() + later.size(), (c.bytes + lineSize - 1) / lineSize) << context;
    }
}

} // namespace
