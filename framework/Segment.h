#pragma once

#include "framework/CurvePoint.h"
#include "framework/DynamicValue.h"

#include <juce_dsp/juce_dsp.h>

#include <memory>

/**
    One quadratic Bezier section of a velocity curve, read through a table of 64 points that
    covers the whole input range 0..1. Outside the section's own x range the table holds the
    nearer end point's y. Building a segment runs the inversion search, so it belongs on the
    message thread; lookup is cheap and safe on the audio thread.
*/
class Segment
{
public:
    /** The number of table points every segment uses. */
    static constexpr int tableSize = 64;

    /** Builds the table at once. Non-finite coordinates are taken as reading JSON would take
        them (NaN as 0, infinities clamped to 0..1). */
    Segment (CurvePoint startPoint, CurvePoint endPoint, CurvePoint controlPoint);

    /** Copies build a table of their own. */
    Segment (const Segment& other);
    Segment& operator= (const Segment& other);
    Segment (Segment&&) noexcept;
    Segment& operator= (Segment&&) noexcept;
    ~Segment();

    //==============================================================================
    /** The table's value at x, interpolated linearly; x is clamped to 0..1. RT. */
    float lookup (float x) const noexcept;

    const CurvePoint& getStart() const noexcept     { return start; }
    const CurvePoint& getEnd() const noexcept       { return end; }
    const CurvePoint& getControl() const noexcept   { return control; }

    //==============================================================================
    /** The JSON form {"start", "end", "control"}. */
    velmora::Value toValue() const;

    /** Reads the three points with CurvePoint::fromValue and builds the segment. Throws
        std::invalid_argument when the value is not an object or lacks one of the points. */
    static Segment fromValue (const velmora::Value& value);

    /** A table of numPoints values of the curve's y for x = i / (numPoints - 1), found by
        searching the curve parameter until x is within 0.01. */
    static std::unique_ptr<juce::dsp::LookupTable<float>> createBezierCurve (CurvePoint startPoint,
                                                                             CurvePoint endPoint,
                                                                             CurvePoint controlPoint,
                                                                             int numPoints);

private:
    void rebuild();

    std::unique_ptr<juce::dsp::LookupTable<float>> table;
    CurvePoint start, end, control;
};
