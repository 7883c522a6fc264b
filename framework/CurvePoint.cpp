/*
 * Converts curve points to and from JSON; finite coordinates are limited only on reading, so 1.5
 * is written as 1.5 but read back as 1.
 */
#include "framework/CurvePoint.h"

#include <algorithm>
#include <cmath>

namespace
{
double toWritable (float coordinate) noexcept
{
    // Written as null, infinity would be read back as 0 instead of 1.
    return static_cast<double> (std::isfinite (coordinate) ? coordinate
                                                           : CurvePoint::clampCoordinate (coordinate));
}
} // namespace

//==============================================================================
velmora::Value CurvePoint::toValue() const
{
    return velmora::Value { { "x", toWritable (x) }, { "y", toWritable (y) } };
}

CurvePoint CurvePoint::fromValue (const velmora::Value& value)
{
    return { clampCoordinate (velmora::getMember (value, "x", 0.0f)),
             clampCoordinate (velmora::getMember (value, "y", 0.0f)) };
}

float CurvePoint::clampCoordinate (float coordinate) noexcept
{
    // std::clamp would pass NaN through, since both its comparisons are false.
    if (std::isnan (coordinate))
        return 0.0f;

    return std::clamp (coordinate, 0.0f, 1.0f);
}
