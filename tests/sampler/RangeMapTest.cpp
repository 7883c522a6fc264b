#include "sampler/RangeMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
using namespace sampler2;

// Neighbours overlapping by a few samples, a placeholder, a gap, and a long range that a later,
// shorter one starts inside: the search must look back past the shorter one.
RangeMap makeMap()
{
    std::vector<RangeMap::RangePointer> ranges;

    for (const auto& [start, length, placeholder] : std::vector<std::tuple<int, int, bool>> {
             { 0, 100, false }, { 96, 104, false }, { 200, 100, true }, { 300, 100, false },
             { 450, 50, false }, { 500, 1000, false }, { 600, 100, false } })
        ranges.push_back (std::make_shared<PreparedRange> (nullptr, start, length, placeholder));

    return RangeMap (std::move (ranges), 1, 1);
}

TEST (RangeMapTest, FindsTheRangeHoldingAPosition)
{
    const auto map = makeMap();

    struct Case
    {
        int position, hint, expected;
    };

    for (const auto& c : std::vector<Case> {
             { 50, -1, 0 },
             { 98, -1, 1 },     // in the overlap: the later start
             { 98, 0, 0 },      // a hint that holds it is kept
             { 150, 0, 1 },     // a hint just behind
             { 350, 0, 3 },     // a hint too far behind
             { 350, 6, 3 },     // a hint ahead
             { 350, 7, 3 },     // a hint past the end
             { 250, -1, -1 },   // a placeholder holds nothing
             { 250, 1, -1 },
             { 420, -1, -1 },   // the gap
             { 800, -1, 5 },    // only the long range behind the short one holds it
             { 800, 6, 5 },
             { 650, 3, 6 },
             { 1499, -1, 5 },
             { 1500, -1, -1 },  // the end is not held
             { -5, -1, -1 },
         })
        EXPECT_EQ (map.find (c.position, c.hint), c.expected) << "position " << c.position << ", hint " << c.hint;
}

TEST (RangeMapTest, AnEmptyMapHoldsNothing)
{
    const RangeMap map ({}, 1, 1);
    EXPECT_EQ (map.find (0), -1);
    EXPECT_EQ (map.find (0, 0), -1);
}

} // namespace
