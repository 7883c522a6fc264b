/*
 * Checks that a curve built from quadratic Bezier segments answers an input x with the y of the
 * segment covering it, and with a nearby end value where no segment does. A segment turns its
 * points into a lookup table, so values at the ends are compared exactly and values between them
 * within a tolerance. The curve is then taken through its stored form: read from JSON, where
 * coordinates are treated leniently and the structure around them strictly, and written back
 * without changing an answer. The last test holds lookups to no heap allocation.
 */
#include "framework/SegmentCurve.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace
{
using velmora::Value;

// Sharing is the only way to pass a curve on: a copy would rebuild every table.
static_assert (! std::is_copy_constructible_v<SegmentCurve>);

// With the control point midway between the ends, the quadratic Bezier reduces to start + t * (end
// - start) in both x and y, so the segment is a straight line whose y can be worked out by hand.
// From (0, 0.2) to (1, 0.8) the control is (0.5, 0.5).
Segment straight (CurvePoint start, CurvePoint end)
{
    return { start, end, { (start.x + end.x) * 0.5f, (start.y + end.y) * 0.5f } };
}

//==============================================================================
TEST (SegmentCurve, DefaultCurveIsLinearWithinTheSearchTolerance)
{
    const SegmentCurve curve;
    ASSERT_EQ (curve.getSegments().size(), 1u);

    EXPECT_EQ (curve.getValue (0.0f), 0.0f);
    EXPECT_EQ (curve.getValue (1.0f), 1.0f);

    for (int i = 1; i < 100; ++i)
    {
        const auto x = static_cast<float> (i) / 100.0f;
        EXPECT_NEAR (curve.getValue (x), x, 0.01f) << "x = " << x;
    }

    // Inputs outside 0..1 take the nearest end.
    EXPECT_EQ (curve.getValue (-0.5f), 0.0f);
    EXPECT_EQ (curve.getValue (1.5f), 1.0f);
    // NaN compares false with every number, so it is neither below 0 nor above 1 and has no
    // nearest end. The curve has to pick one, and must answer as it does for 0.
    EXPECT_EQ (curve.getValue (std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

TEST (SegmentCurve, SegmentTablesFollowTheirBezier)
{
    // The table covers all of 0..1: its ends hold the end points' y.
    const auto raised = straight ({ 0.0f, 0.2f }, { 1.0f, 0.8f });
    EXPECT_EQ (raised.lookup (0.0f), 0.2f);
    EXPECT_EQ (raised.lookup (1.0f), 0.8f);

    // This segment covers just 0.25..0.75. Outside that range its table repeats the end points' y:
    // 0.1 gives 0.4 and 0.9 gives 0.6.
    const auto middle = straight ({ 0.25f, 0.4f }, { 0.75f, 0.6f });
    EXPECT_EQ (middle.lookup (0.1f), 0.4f);
    EXPECT_EQ (middle.lookup (0.9f), 0.6f);

    // Control at (1, 0): x = 2t - t^2, y = t^2, so y = (1 - sqrt (1 - x))^2.
    const Segment bent ({ 0.0f, 0.0f }, { 1.0f, 1.0f }, { 1.0f, 0.0f });

    // At x = 0.5, t is 1 - 0.7071 = 0.2929 and y is 0.0858, far below the straight line's 0.5. The
    // slope is t / (1 - t), which grows without bound towards x = 1, so the inputs stop at 0.7,
    // where a small error in x is still a small one in y.
    for (const auto x : { 0.1f, 0.3f, 0.5f, 0.7f })
    {
        const auto t = 1.0f - std::sqrt (1.0f - x);
        EXPECT_NEAR (bent.lookup (x), t * t, 0.015f) << "x = " << x;
    }
}

TEST (SegmentCurve, EachInputIsAnsweredByTheSegmentCoveringIt)
{
    const auto low = straight ({ 0.0f, 0.0f }, { 0.5f, 0.2f });
    const auto high = straight ({ 0.5f, 0.2f }, { 1.0f, 1.0f });
    const SegmentCurve curve ({ high, low });   // given out of order

    ASSERT_EQ (curve.getSegments().size(), 2u);
    EXPECT_EQ (curve.getSegments()[0].getStart().x, 0.0f);

    // 0.5 closes the first segment; just above it the steeper second one answers.
    EXPECT_EQ (curve.getValue (0.5f), low.lookup (0.5f));
    EXPECT_EQ (curve.getValue (0.51f), high.lookup (0.51f));
    // At 0.51 the second segment gives about 0.2 + 0.01 * 1.6 = 0.216, while the first stays at
    // its end value of 0.2. This gap of 0.016 proves that the equality above could not hold for
    // the wrong segment.
    EXPECT_GT (high.lookup (0.51f), low.lookup (0.51f) + 0.01f);
}

TEST (SegmentCurve, UncoveredInputsTakeTheNearestCoveredValue)
{
    const SegmentCurve gapped ({ straight ({ 0.2f, 0.3f }, { 0.4f, 0.5f }),
                                 straight ({ 0.6f, 0.7f }, { 0.8f, 0.9f }) });
    // An explicitly empty list makes a curve without segments, unlike the default constructor,
    // which supplies one linear segment.
    const SegmentCurve empty (std::vector<Segment> {});

    struct Case
    {
        // A reference, because the curve cannot be copied. Both curves are locals declared before
        // the array, so they outlive it.
        const SegmentCurve& curve;
        float x, expected;
    };

    const Case cases[] = {
        { gapped, 0.0f, 0.3f },    // below the first segment: a release velocity of 0 stays quiet
        { gapped, 0.2f, 0.3f },    // at its start
        { gapped, 0.5f, 0.5f },    // in the gap: the end of the segment before it
        { gapped, 0.6f, 0.5f },    // at the next start, which does not cover it
        { gapped, 0.9f, 0.9f },    // past the last segment
        { gapped, 1.0f, 0.9f },
        { empty,  0.0f, 1.0f },    // nothing is covered at all
        { empty,  0.5f, 1.0f },
    };

    // Exact comparison works here, since an expected value is either an end point's y or the fixed
    // 1 of a curve without segments.
    for (const auto& c : cases)
        EXPECT_EQ (c.curve.getValue (c.x), c.expected) << "x = " << c.x;

    EXPECT_NEAR (gapped.getValue (0.3f), 0.4f, 0.015f);
}

TEST (SegmentCurve, ReadingClampsPointsAndKeepsTheFirstOfEqualStarts)
{
    struct Case
    {
        const char* json;
        float x, y;
    };

    const Case points[] = {
        { R"({"x": 1.5, "y": -3})",      1.0f, 0.0f },
        { R"({"x": 0.25, "y": 0.75})",   0.25f, 0.75f },
        { R"({"y": 0.5})",               0.0f, 0.5f },
        { R"({"x": "0.5", "y": true})",  0.0f, 1.0f },
        { R"({"x": 1e300, "y": -1e300})", 1.0f, 0.0f },
        { R"([0.5, 0.5])",               0.0f, 0.0f },
    };

    // A coordinate is forced into 0..1 and a missing one becomes 0. The string "0.5" is not
    // converted and gives 0, while true counts as 1. 1e300 does not fit a float, yet must still
    // end at 1, and an array in place of an object gives (0, 0) without an error.
    for (const auto& c : points)
    {
        const auto point = CurvePoint::fromValue (velmora::parseJSON (c.json));
        EXPECT_EQ (point.x, c.x) << c.json;
        EXPECT_EQ (point.y, c.y) << c.json;
    }

    // JSON has no way to write NaN, so this value is built directly.
    const auto nanPoint = CurvePoint::fromValue (Value { { "x", std::numeric_limits<double>::quiet_NaN() }, { "y", 0.5 } });
    EXPECT_EQ (nanPoint.x, 0.0f);

    const auto curve = SegmentCurve::fromValue (velmora::parseJSON (R"({"segments": [
        {"start": {"x": 0.5, "y": 0.5}, "end": {"x": 1, "y": 1},   "control": {"x": 0.75, "y": 0.75}},
        {"start": {"x": 0,   "y": 0},   "end": {"x": 0.5, "y": 0.1}, "control": {"x": 0.25, "y": 0.05}},
        {"start": {"x": 0,   "y": 0.9}, "end": {"x": 2, "y": 1},   "control": {"x": 0.5, "y": 0.9}}
    ]})"));

    // The second and third segments both start at x = 0. The one listed earlier is kept, so the
    // first start has y = 0 and not 0.9, and the two that remain are ordered by start although the
    // one at 0.5 was listed first.
    ASSERT_EQ (curve->getSegments().size(), 2u);
    EXPECT_EQ (curve->getSegments()[0].getStart().y, 0.0f);
    EXPECT_EQ (curve->getSegments()[0].getEnd().y, 0.1f);
    EXPECT_EQ (curve->getSegments()[1].getStart().x, 0.5f);
}

TEST (SegmentCurve, MalformedValuesAreErrors)
{
    const char* const malformed[] = {
        R"({})",
        R"({"segment": []})",
        R"({"segments": 3})",
        R"({"segments": {"start": {}}})",
        R"([])",
        R"(null)",
        R"({"segments": [5]})",
        R"({"segments": [{"start": {"x": 0, "y": 0}, "end": {"x": 1, "y": 1}}]})",
        R"({"segments": [{"start": {"x": 0, "y": 0}, "end": 1, "control": {"x": 1, "y": 1}}]})",
    };

    // Unlike an odd coordinate, a broken structure is refused: a misspelt or missing list, a list
    // that is no array, an entry that is no object, or one without its control. A number as the
    // end throws here, although CurvePoint::fromValue on its own reads an array as (0, 0).
    for (const auto* json : malformed)
        EXPECT_THROW (SegmentCurve::fromValue (velmora::parseJSON (json)), std::invalid_argument) << json;

    const auto empty = SegmentCurve::fromValue (velmora::parseJSON (R"({"segments": []})"));
    EXPECT_TRUE (empty->getSegments().empty());
    EXPECT_EQ (empty->getValue (0.3f), 1.0f);
}

TEST (SegmentCurve, WritesItsFormAndReadsItBack)
{
    EXPECT_EQ (velmora::toJSON (SegmentCurve().toValue()),
               R"({"segments":[{"start":{"x":0.0,"y":0.0},"end":{"x":1.0,"y":1.0},"control":{"x":0.5,"y":0.5}}]})");

    const auto inf = std::numeric_limits<float>::infinity();
    // Leaves the inputs below 0.1 and between 0.95 and 0.97 uncovered, and ends in a segment with
    // one NaN and two infinite coordinates. JSON has no number for these, so they must be replaced
    // by finite values before the text is written.
    const SegmentCurve curve ({ Segment ({ 0.1f, 0.15f }, { 0.45f, 0.3f }, { 0.2f, 0.9f }),
                                Segment ({ 0.45f, 0.3f }, { 0.95f, 0.7f }, { 0.8f, 0.35f }),
                                Segment ({ 0.97f, std::nanf ("") }, { inf, -inf }, { 0.98f, 0.99f }) });

    const auto written = velmora::toJSON (curve.toValue());
    EXPECT_EQ (written.find ("null"), std::string::npos) << written;

    const auto read = SegmentCurve::fromValue (velmora::parseJSON (written));
    EXPECT_EQ (read->toValue(), curve.toValue());

    // Exact on purpose: a coordinate such as 0.1f that lost digits in the text could give a
    // slightly different table.
    for (int i = 0; i <= 100; ++i)
    {
        const auto x = static_cast<float> (i) / 100.0f;
        EXPECT_EQ (read->getValue (x), curve.getValue (x)) << "x = " << x;
    }
}

TEST (SegmentCurve, GetValueDoesNotAllocate)
{
    const auto curve = SegmentCurve::fromValue (velmora::parseJSON (R"({"segments": [
        {"start": {"x": 0.1, "y": 0.2}, "end": {"x": 0.4, "y": 0.3}, "control": {"x": 0.3, "y": 0.1}},
        {"start": {"x": 0.6, "y": 0.5}, "end": {"x": 1, "y": 1},   "control": {"x": 0.7, "y": 0.9}}
    ]})"));

    // Counting starts after the curve is built, so that parsing and filling the tables do not
    // count.
    velmora::test::ScopedAllocationCounter allocations;
    auto sum = 0.0f;

    // Runs from -0.1 to 1.1, which takes in inputs before the first segment, inside both, in the
    // gap from 0.4 to 0.6 and beyond the end.
    for (int i = -10; i <= 110; ++i)
        sum += curve->getValue (static_cast<float> (i) / 100.0f);

    EXPECT_EQ (allocations.getCount(), 0);
    EXPECT_GT (sum, 0.0f);
}

} // namespace
