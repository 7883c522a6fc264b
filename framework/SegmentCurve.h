#pragma once

#include "framework/DynamicValue.h"
#include "framework/Segment.h"

#include <memory>
#include <vector>

/**
    A velocity curve: Bezier segments ordered by their start x, each read from its own table.
    Curves are never edited once built; holders share them as
    std::shared_ptr<const SegmentCurve> and replace the pointer to change a curve, so the
    tables are built once and getValue can run on the audio thread.
*/
class SegmentCurve
{
public:
    /** The linear default: one segment from (0, 0) to (1, 1) with its control at (0.5, 0.5). */
    SegmentCurve();

    /** Orders the segments by start x; of segments with the same start x only the first is
        kept. An empty list gives a curve whose value is 1 everywhere. */
    explicit SegmentCurve (std::vector<Segment> segments);

    SegmentCurve (SegmentCurve&&) noexcept = default;
    SegmentCurve& operator= (SegmentCurve&&) noexcept = default;

    /** A shared default curve. */
    static std::shared_ptr<const SegmentCurve> getDefault();

    //==============================================================================
    /** The curve's value at x. The segment with start x < x <= end x answers; where none
        does, the nearest covered value answers: the first segment's start y at or below its
        start, otherwise the end y of the segment ending closest below x. RT: no allocation,
        no lock. */
    float getValue (float x) const noexcept;

    /** The segments in ascending start x. */
    const std::vector<Segment>& getSegments() const noexcept    { return segments; }

    //==============================================================================
    /** The JSON form {"segments": [...]}, in segment order. */
    velmora::Value toValue() const;

    /** Reads every element of "segments" with Segment::fromValue; a repeated start x keeps the
        first. Throws std::invalid_argument when "segments" is missing or not an array, or a
        segment lacks one of its points. Message thread (allocates and builds tables). */
    static std::shared_ptr<const SegmentCurve> fromValue (const velmora::Value& value);

private:
    std::vector<Segment> segments;

    JUCE_DECLARE_NON_COPYABLE (SegmentCurve)
};
