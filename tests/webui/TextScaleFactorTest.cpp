/*
 * Checks where the text scale factor comes from: findXftDpi picks the DPI out of X resource text,
 * and readTextScaleFactor takes GDK_SCALE when it is set.
 */
#include "webui/TextScaleFactor.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
TEST (TextScaleFactor, FindsXftDpiAmongTheXResources)
{
    struct Case
    {
        const char* resources;
        std::optional<double> dpi;
    };

    // Blanks around the key and a missing last line break are accepted. A longer key such as
    // Xft.dpix must not match, and a value that is not a positive number counts as none.
    const Case cases[] = {
        { "Xft.dpi:\t120\n", 120.0 },
        { "Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 144.0 },
        { "  Xft.dpi :  96.5", 96.5 },
        { "Xft.dpix:\t120\nXft.dpi:\t108\n", 108.0 },
        { "Xft.dpi:\tlarge\n", std::nullopt },
        { "Xft.dpi:\t0\n", std::nullopt },
        { "Xft.dpi:\t-120\n", std::nullopt },
        { "Xcursor.size:\t24\n", std::nullopt },
        { "", std::nullopt },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmora::findXftDpi (c.resources), c.dpi) << c.resources;
}

TEST (TextScaleFactor, GdkScaleComesFirst)
{
    const auto previous = juce::SystemStats::getEnvironmentVariable ("GDK_SCALE", {});

    for (const auto& [value, expected] : { std::pair { "2", 2.0f }, std::pair { "1.5", 1.5f } })
    {
        ::setenv ("GDK_SCALE", value, 1);
        EXPECT_FLOAT_EQ (velmora::readTextScaleFactor(), expected) << value;
    }

    // The environment belongs to the whole process, so later tests would see the change.
    if (previous.isEmpty())
        ::unsetenv ("GDK_SCALE");
    else
        ::setenv ("GDK_SCALE", previous.toRawUTF8(), 1);
}

} // namespace
