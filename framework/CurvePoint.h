#pragma once

#include "framework/DynamicValue.h"

/** A point of a velocity curve; curves read from JSON keep both coordinates in 0..1. */
struct CurvePoint
{
    float x = 0.0f;
    float y = 0.0f;

    /** The JSON form {"x", "y"}; non-finite coordinates are written as reading would take them. */
    velmora::Value toValue() const;

    /** Reads "x" and "y" (0 when missing or not numbers), each clamped to 0..1, NaN as 0. */
    static CurvePoint fromValue (const velmora::Value& value);

    /** Clamps to 0..1, NaN to 0: the range every coordinate read from JSON lies in. */
    static float clampCoordinate (float coordinate) noexcept;
};
