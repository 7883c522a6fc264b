/*
 * Copies a rectangle of the X root window into a JUCE image, and reads single pixels by the same
 * route. Each read opens its own display connection and closes it before returning, so calls share
 * no state. A failed read gives an invalid image, which readScreenPixel turns into a default
 * colour.
 */
#include "webui/ScreenPixels.h"

// After JUCE: the X headers' macros (None, Bool, KeyPress...) must not reach other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace velmora::test
{
juce::Image readScreenArea (juce::Rectangle<int> area)
{
    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr || area.isEmpty())
    {
        if (display != nullptr)
            XCloseDisplay (display);

        return {};
    }

    auto* image = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                             static_cast<unsigned int> (area.getWidth()), static_cast<unsigned int> (area.getHeight()),
                             AllPlanes, ZPixmap);
    juce::Image shot;

    if (image != nullptr)
    {
        // Moves the mask down to its lowest set bit, then stretches the channel to 0..255. For
        // mask 0xF800 the shift is 11 and the mask becomes 31, so a full channel gives 31 * 255 /
        // 31 = 255. A zero mask gives 0 without a division by zero.
        const auto channel = [] (unsigned long pixel, unsigned long mask)
        {
            int shift = 0;

            while (mask != 0 && (mask & 1u) == 0)
            {
                mask >>= 1;
                ++shift;
            }

            return static_cast<juce::uint8> (((pixel >> shift) & mask) * 255u / (mask != 0 ? mask : 1u));
        };

        // Left uncleared, since the loops below write each pixel.
        shot = juce::Image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);

        for (int y = 0; y < area.getHeight(); ++y)
        {
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (image, x, y);
                shot.setPixelAt (x, y, juce::Colour (channel (pixel, image->red_mask), channel (pixel, image->green_mask),
                                                     channel (pixel, image->blue_mask)));
            }
        }

        XDestroyImage (image);
    }

    XCloseDisplay (display);
    return shot;
}

juce::Colour readScreenPixel (juce::Point<int> position)
{
    const auto shot = readScreenArea ({ position.x, position.y, 1, 1 });
    return shot.isValid() ? shot.getPixelAt (0, 0) : juce::Colour();
}

int colourDistance (juce::Colour a, juce::Colour b)
{
    // The parts are promoted to int before subtracting, so a difference may be negative.
    return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
}

} // namespace velmora::test
