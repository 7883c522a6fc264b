/*
 * Tests ResamplingMixer::add, which adds an interpolated, amplitude-shaped source block to one or
 * two output buffers, in its SSE2, AVX2 and AVX-512 forms. The tests share one table of cases;
 * startFor gives a case its first source position and windowOf the source range that follows from
 * it. The first test runs mix on known buffers, compares the result with the double-precision sum
 * from expected, and then checks AVX-512 against AVX2 for exact equality. The second places the
 * same windows against unreadable pages and calls add directly. The instruction set is switched
 * through static calls, so both tests restore it with InstructionSetScope.
 */
#include "sampler/ResamplingMixer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sampler2
{
namespace
{
using Set = ResamplingMixer::InstructionSet;

const std::pair<Set, const char*> sets[] { { Set::sse2, "SSE2" }, { Set::avx2, "AVX2" }, { Set::avx512, "AVX-512" } };

/** Restores the implementation in use when a test ends. */
struct InstructionSetScope
{
    ~InstructionSetScope()                        { ResamplingMixer::setInstructionSet (inUse); }
    // Read when the scope is constructed, so the scope has to be declared before the first call
    // that switches sets, as both tests do on their first line.
    const Set inUse = ResamplingMixer::getInstructionSet();
};

struct Case
{
    // Source samples advanced per output sample. Negative ratios walk backwards, and 0.0 stays on
    // one position for the whole block.
    double ratio;
    int count;
};

// Around the ratio the sixteen-sample path takes at most, both directions, block lengths that
// leave every kind of rest (16, 8, 4, single samples).
const Case cases[] { { 1.0, 256 },  { 1.0007, 64 }, { 0.5, 37 },    { 1.75, 61 }, { 1.7501, 64 }, { 3.0, 31 },
                     { -1.0, 256 }, { -1.75, 47 },  { -0.3, 16 },   { 0.0, 19 },  { 1.2599, 15 }, { 0.9438, 1 } };

enum class Layout { stereo, monoIntoTwo, monoIntoOne };

struct Output
{
    // Both sides exist for every layout; with monoIntoOne the right side must come back just as it
    // was prefilled.
    std::vector<float> left, right;
};

/** Source samples that change every sample, so any wrong neighbour shows. */
float sourceSample (int channel, int index)
{
    return static_cast<float> (std::sin (index * 0.37 + channel) * 0.5 + std::cos (index * 0.011) * 0.25);
}

float amplitudeAt (int i, int count)
{
    return 0.25f + 0.5f * static_cast<float> (i) / static_cast<float> (count);
}

/** The window a call reads, as the contract gives it: in[k - 1] to in[k + 2] for every position. */
std::pair<int, int> windowOf (double u, const Case& c)
{
    // Positions here are positive, so the cast to int rounds down. For ratio -1.0 and 256 samples,
    // u is 259.3 and the last position 4.3, which gives 3 to 261; min and max put the ends in
    // order whichever way the block runs.
    const auto first = static_cast<int> (u), last = static_cast<int> (u + c.ratio * (c.count - 1));
    return { std::min (first, last) - 1, std::max (first, last) + 2 };
}

double startFor (const Case& c)
{
    // A backward block starts high enough that its last position, 3.3 minus the ratio, stays above
    // 3.3. Index k - 1 is therefore at least 2 in both directions.
    return c.ratio >= 0.0 ? 3.3 : 3.3 - c.ratio * c.count;
}

Output mix (Set set, const Case& c, Layout layout, bool cubic)
{
    EXPECT_TRUE (ResamplingMixer::setInstructionSet (set));
    const auto u = startFor (c);
    const auto [low, high] = windowOf (u, c);
    // Sized to high + 1 so that source positions index the vectors directly; entries below low
    // stay zero.
    std::vector<float> in0 (static_cast<size_t> (high + 1)), in1 (in0.size());

    for (int i = low; i <= high; ++i)
    {
        in0[static_cast<size_t> (i)] = sourceSample (0, i);
        in1[static_cast<size_t> (i)] = sourceSample (1, i);
    }

    std::vector<float> amplitude (static_cast<size_t> (c.count));

    for (size_t i = 0; i < amplitude.size(); ++i)
        amplitude[i] = amplitudeAt (static_cast<int> (i), c.count);

    // Nonzero and different starting values show a mixer that overwrites instead of adding, or
    // that swaps the two sides.
    Output out { std::vector<float> (amplitude.size(), 0.125f), std::vector<float> (amplitude.size(), -0.0625f) };
    ResamplingMixer::add (in0.data(), layout == Layout::stereo ? in1.data() : nullptr, out.left.data(),
                          layout == Layout::monoIntoOne ? nullptr : out.right.data(), amplitude.data(), u, c.ratio, c.count, cubic);
    return out;
}

/** The same sum in double precision, one sample at a time. */
Output expected (const Case& c, Layout layout, bool cubic)
{
    const auto u = startFor (c);
    Output out { std::vector<float> (static_cast<size_t> (c.count), 0.125f), std::vector<float> (static_cast<size_t> (c.count), -0.0625f) };

    for (int i = 0; i < c.count; ++i)
    {
        const auto p = u + c.ratio * i;
        const auto k = static_cast<int> (p);
        const auto f = static_cast<double> (static_cast<float> (p - k));
        const auto a = static_cast<double> (amplitudeAt (i, c.count));

        const auto at = [&] (int channel)
        {
            const auto x = [&] (int j) { return static_cast<double> (sourceSample (channel, j)); };

            if (! cubic)
                return x (k) + (x (k + 1) - x (k)) * f;

            // Catmull-Rom weights for the four neighbours. They sum to 1: at f = 0.5 they are
            // -0.0625, 0.5625, 0.5625 and -0.0625, and at f = 0 just x (k) is left, so the curve
            // passes through the source samples.
            return f * (-0.5 + f * (1.0 - 0.5 * f)) * x (k - 1) + (1.0 + f * f * (-2.5 + 1.5 * f)) * x (k)
                   + f * (0.5 + f * (2.0 - 1.5 * f)) * x (k + 1) + f * f * (-0.5 + 0.5 * f) * x (k + 2);
        };

        const auto left = at (0);
        out.left[static_cast<size_t> (i)] = static_cast<float> (out.left[static_cast<size_t> (i)] + a * left);

        if (layout == Layout::stereo)
            out.right[static_cast<size_t> (i)] = static_cast<float> (out.right[static_cast<size_t> (i)] + a * at (1));
        else if (layout == Layout::monoIntoTwo)
            out.right[static_cast<size_t> (i)] = static_cast<float> (out.right[static_cast<size_t> (i)] + a * left);
    }

    return out;
}

std::string describe (const char* name, const Case& c, Layout layout, bool cubic)
{
    return std::string (name) + ", ratio " + std::to_string (c.ratio) + ", " + std::to_string (c.count) + " samples, layout "
           + std::to_string (static_cast<int> (layout)) + (cubic ? ", cubic" : ", linear");
}

//==============================================================================
TEST (ResamplingMixerTest, EveryImplementationMixesTheInterpolatedSourceAndAvx512GivesAvx2sSamples)
{
    const InstructionSetScope scope;

    for (const auto& c : cases)
        for (const auto layout : { Layout::stereo, Layout::monoIntoTwo, Layout::monoIntoOne })
            for (const auto cubic : { false, true })
            {
                const auto want = expected (c, layout, cubic);

                for (const auto& [set, name] : sets)
                {
                    if (! ResamplingMixer::isAvailable (set))
                        continue;

                    const auto got = mix (set, c, layout, cubic);
                    SCOPED_TRACE (describe (name, c, layout, cubic));

                    for (size_t i = 0; i < got.left.size(); ++i)
                    {
                        // The tolerance leaves room for single-precision rounding against the
                        // double sum. ASSERT ends the test at the first sample that is off, so one
                        // fault does not print a line for every sample.
                        ASSERT_NEAR (got.left[i], want.left[i], 2.0e-6) << "left, sample " << i;
                        ASSERT_NEAR (got.right[i], want.right[i], 2.0e-6) << "right, sample " << i;
                    }
                }

                // The wider path changes speed, not sound: one can stand in for the other exactly.
                if (ResamplingMixer::isAvailable (Set::avx512))
                {
                    // mix expects each switch to succeed, so this relies on AVX2 being available
                    // wherever AVX-512 is.
                    const auto wide = mix (Set::avx512, c, layout, cubic), narrow = mix (Set::avx2, c, layout, cubic);
                    EXPECT_EQ (wide.left, narrow.left) << describe ("AVX-512", c, layout, cubic);
                    EXPECT_EQ (wide.right, narrow.right) << describe ("AVX-512", c, layout, cubic);
                }
            }
}

/** Source samples between two pages nothing may touch; a read outside the window ends the test
    with a fault. */
class GuardedSource
{
public:
    // Rounds the size up to whole pages, since protection works per page: with 4096-byte pages,
    // 259 floats (1036 bytes) take one inner page, and the mapping with its two guards is 12288
    // bytes.
    explicit GuardedSource (size_t floats)
        : page (static_cast<size_t> (sysconf (_SC_PAGESIZE))),
          inner ((floats * sizeof (float) + page - 1) / page * page),
          base (mmap (nullptr, inner + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
        if (base == MAP_FAILED)
            return;

        mprotect (base, page, PROT_NONE);
        mprotect (static_cast<char*> (base) + page + inner, page, PROT_NONE);
    }

    ~GuardedSource()
    {
        if (base != MAP_FAILED)
            munmap (base, inner + 2 * page);
    }

    bool isValid() const noexcept                        { return base != MAP_FAILED; }
    float* first() const noexcept                        { return reinterpret_cast<float*> (static_cast<char*> (base) + page); }
    float* end() const noexcept                          { return reinterpret_cast<float*> (static_cast<char*> (base) + page + inner); }

private:
    // The constructor computes inner from page and base from both, and members are initialised in
    // this order, so the order of declaration matters.
    size_t page, inner;
    void* base;
};

TEST (ResamplingMixerTest, NoImplementationReadsOutsideTheWindow)
{
    const InstructionSetScope scope;

    for (const auto& c : cases)
    {
        const auto u = startFor (c);
        const auto [low, high] = windowOf (u, c);
        const auto length = static_cast<size_t> (high - low + 1);
        const GuardedSource source (length);
        ASSERT_TRUE (source.isValid());

        // Fills the whole inner area and not just one window, because the window is placed at
        // either end of it.
        for (size_t i = 0; i < static_cast<size_t> (source.end() - source.first()); ++i)
            source.first()[i] = sourceSample (0, static_cast<int> (i));

        std::vector<float> amplitude (static_cast<size_t> (c.count), 0.5f), left (amplitude.size()), right (amplitude.size());

        // The window against the page below, then against the page above.
        for (auto* windowStart : { source.first(), source.end() - length })
        {
            // Shifted so that in[low] is the window's first float, as add indexes by absolute
            // source position.
            const auto* in = windowStart - low;

            for (const auto& [set, name] : sets)
            {
                if (! ResamplingMixer::setInstructionSet (set))
                    continue;

                SCOPED_TRACE (describe (name, c, Layout::stereo, true));

                for (const auto cubic : { false, true })
                {
                    // The outputs are not compared; the calls pass by returning. Linear runs are
                    // held to the same window as cubic ones.
                    ResamplingMixer::add (in, in, left.data(), right.data(), amplitude.data(), u, c.ratio, c.count, cubic);
                    ResamplingMixer::add (in, nullptr, left.data(), right.data(), amplitude.data(), u, c.ratio, c.count, cubic);
                }
            }
        }
    }
}
} // namespace
} // namespace sampler2
