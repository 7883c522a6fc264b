/*
 * Turns three points into a table of y over x, so the costly search for the curve parameter runs
 * while building and a lookup only interpolates. The points lose their non-finite coordinates,
 * rebuild hands them to createBezierCurve, and that calls findValue for each entry. Construction
 * from points, copying and copy assignment end in rebuild; code that changes a point must call it
 * too, or the table goes stale. JSON carries the points alone, and reading them goes through the
 * same constructor.
 */
#include "framework/Segment.h"

#include <cmath>
#include <stdexcept>

namespace
{
CurvePoint sanitise (CurvePoint point) noexcept
{
    if (! std::isfinite (point.x))  point.x = CurvePoint::clampCoordinate (point.x);
    if (! std::isfinite (point.y))  point.y = CurvePoint::clampCoordinate (point.y);
    return point;
}

// De Casteljau evaluation of one coordinate of the quadratic curve.
float evaluate (float from, float control, float to, float t) noexcept
{
    const auto p = from + (control - from) * t;
    const auto q = control + (to - control) * t;
    return p + (q - p) * t;
}

// For the straight section from (0, 0) to (1, 1) with its control at (0.5, 0.5) and targetX 0.5, t
// starts at 0.5 and visits 0.75, 0.625, 0.5625, 0.53125, 0.515625 and 0.5078125. There x is within
// 0.01, so the result is 0.5078125.
float findValue (CurvePoint start, CurvePoint end, CurvePoint control, float targetX) noexcept
{
    // Past both checks start.x < targetX < end.x holds, so the division below cannot be by zero,
    // even for a section of no width.
    if (targetX <= start.x)  return start.y;
    if (targetX >= end.x)    return end.y;

    // The search always steps before it evaluates, so even a straight section is only
    // matched to the tolerance, never exactly.
    auto t = (targetX - start.x) / (end.x - start.x);
    auto step = 0.25f;

    for (int iteration = 0; iteration < 100; ++iteration)
    {
        t += step;
        const auto d = evaluate (start.x, control.x, end.x, t) - targetX;

        if (std::abs (step) >= std::abs (d) || t > 1.0f)
            step *= 0.5f;

        t = std::min (t, 1.0f);
        step = d > 0.0f ? -std::abs (step) : std::abs (step);

        // Written as a negation so that a NaN difference ends the loop too.
        if (! (std::abs (d) > 0.01f))
            break;
    }

    return evaluate (start.y, control.y, end.y, t);
}
} // namespace

//==============================================================================
Segment::Segment (CurvePoint startPoint, CurvePoint endPoint, CurvePoint controlPoint)
    : start (sanitise (startPoint)), end (sanitise (endPoint)), control (sanitise (controlPoint))
{
    rebuild();
}

Segment::Segment (const Segment& other)
    : start (other.start), end (other.end), control (other.control)
{
    rebuild();
}

Segment& Segment::operator= (const Segment& other)
{
    if (this != &other)
    {
        start = other.start;
        end = other.end;
        control = other.control;
        rebuild();
    }

    return *this;
}

// A moved-from segment has no table: assign to it or destroy it, but do not call lookup on it.
Segment::Segment (Segment&&) noexcept = default;
Segment& Segment::operator= (Segment&&) noexcept = default;
Segment::~Segment() = default;

void Segment::rebuild()
{
    table = createBezierCurve (start, end, control, tableSize);
}

//==============================================================================
float Segment::lookup (float x) const noexcept
{
    // jlimit lets NaN through and getUnchecked does not check its index, so NaN is caught first.
    // An x of 0.5 reads position 31.5, halfway between entries 31 and 32.
    const auto clamped = std::isnan (x) ? 0.0f : juce::jlimit (0.0f, 1.0f, x);
    return table->getUnchecked (static_cast<float> (tableSize - 1) * clamped);
}

//==============================================================================
velmora::Value Segment::toValue() const
{
    return velmora::Value { { "start", start.toValue() },
                            { "end", end.toValue() },
                            { "control", control.toValue() } };
}

Segment Segment::fromValue (const velmora::Value& value)
{
    const auto readPoint = [&value] (const char* name)
    {
        const auto member = value.find (name);

        if (member == value.end() || ! member->is_object())
            throw std::invalid_argument (std::string ("a curve segment needs the point \"") + name + "\"");

        return CurvePoint::fromValue (*member);
    };

    const auto startPoint = readPoint ("start");
    const auto endPoint = readPoint ("end");
    const auto controlPoint = readPoint ("control");
    return { startPoint, endPoint, controlPoint };
}

std::unique_ptr<juce::dsp::LookupTable<float>> Segment::createBezierCurve (CurvePoint startPoint,
                                                                          CurvePoint endPoint,
                                                                          CurvePoint controlPoint,
                                                                          int numPoints)
{
    jassert (numPoints >= 2);
    // The divisor is at least 1, so a one-point table samples x = 0 instead of dividing 0 by 0.
    // With 64 points, entry 63 falls exactly on x = 1.
    const auto lastIndex = static_cast<float> (juce::jmax (1, numPoints - 1));

    return std::make_unique<juce::dsp::LookupTable<float>> ([=] (size_t i)
                                                            {
                                                                return findValue (startPoint, endPoint, controlPoint,
                                                                                  static_cast<float> (i) / lastIndex);
                                                            },
                                                            static_cast<size_t> (juce::jmax (1, numPoints)));
}
