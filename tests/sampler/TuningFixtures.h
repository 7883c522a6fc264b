#pragma once

#include <string>

namespace sampler2::test
{
/** Scala text for equal steps of an octave (steps 1/1 ... 2/1), with comments and a
    description the way scale archives write them. */
inline std::string equalScaleText (int steps, const std::string& description)
{
    std::string text = "! " + std::to_string (steps) + "-edo.scl\n!\n" + description + "\n " + std::to_string (steps) + "\n!\n";

    for (int i = 1; i < steps; ++i)
        text += " " + std::to_string (1200.0 * i / steps) + "\n";

    return text + " 2/1\n";
}
} // namespace sampler2::test
