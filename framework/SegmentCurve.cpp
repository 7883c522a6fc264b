/*
 * Answers a velocity curve from a list of segments that construction sorts and frees of repeated
 * starts. getValue relies on that order to stop at the first segment starting at or beyond x. JSON
 * read through fromValue passes through the same sorting constructor, so a stored list may be in
 * any order.
 */
#include "framework/SegmentCurve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

//==============================================================================
SegmentCurve::SegmentCurve()
{
    segments.emplace_back (CurvePoint { 0.0f, 0.0f }, CurvePoint { 1.0f, 1.0f }, CurvePoint { 0.5f, 0.5f });
}

SegmentCurve::SegmentCurve (std::vector<Segment> segmentsToUse)
    : segments (std::move (segmentsToUse))
{
    const auto startsBefore = [] (const Segment& a, const Segment& b) { return a.getStart().x < b.getStart().x; };
    const auto startsTogether = [] (const Segment& a, const Segment& b) { return ! (a.getStart().x < b.getStart().x); };

    // Stable, so that of equal starts the first given is the one unique keeps.
    std::stable_sort (segments.begin(), segments.end(), startsBefore);
    // unique compares neighbours only, so the sort must come first; after it, not starting before
    // the next means starting at the same x. Starts of 0.5, 0 and 0.5 leave 0 and the first given
    // 0.5.
    segments.erase (std::unique (segments.begin(), segments.end(), startsTogether), segments.end());
}

std::shared_ptr<const SegmentCurve> SegmentCurve::getDefault()
{
    static const auto defaultCurve = std::make_shared<const SegmentCurve>();
    return defaultCurve;
}

//==============================================================================
float SegmentCurve::getValue (float x) const noexcept
{
    if (segments.empty())
        return 1.0f;

    if (std::isnan (x))
        x = 0.0f;

    // Uncovered inputs take the nearest covered value, so that a velocity of 0 stays quiet
    // instead of jumping to full strength.
    auto nearestBelow = segments.front().getStart().y;
    auto nearestEndX = -std::numeric_limits<float>::infinity();

    for (const auto& segment : segments)
    {
        if (! (segment.getStart().x < x))
            break;

        // Where segments overlap, the earlier start answers: with 0..0.7 and 0.5..1, an x of 0.6
        // is read from the first.
        if (x <= segment.getEnd().x)
            return segment.lookup (x);

        // Start order is not end order: after 0..0.5 and 0.1..0.3, an x of 0.6 must still take the
        // end y at 0.5.
        if (segment.getEnd().x > nearestEndX)
        {
            nearestEndX = segment.getEnd().x;
            nearestBelow = segment.getEnd().y;
        }
    }

    return nearestBelow;
}

//==============================================================================
velmora::Value SegmentCurve::toValue() const
{
    auto list = velmora::Value::array();

    for (const auto& segment : segments)
        list.push_back (segment.toValue());

    return velmora::Value { { "segments", std::move (list) } };
}

std::shared_ptr<const SegmentCurve> SegmentCurve::fromValue (const velmora::Value& value)
{
    const auto list = value.find ("segments");

    if (list == value.end() || ! list->is_array())
        throw std::invalid_argument ("a velocity curve needs a \"segments\" array");

    std::vector<Segment> read;
    read.reserve (list->size());

    // An exception from one element leaves the function, so a partly read curve is not returned.
    for (const auto& element : *list)
        read.push_back (Segment::fromValue (element));

    return std::make_shared<const SegmentCurve> (std::move (read));
}
