#pragma once

namespace sampler2
{
//==============================================================================
/**
    The inner loop of every player: reads a source window at a fractional position that moves by
    the pitch ratio each output sample, interpolates it (linear, or 4-point cubic Hermite) and adds
    it, scaled by a per-sample amplitude, straight into the mix.

    Three implementations give the same sound within rounding: SSE2, which every x86-64 processor
    has; AVX2 with FMA; and AVX-512, which gives the AVX2 path's samples exactly. The fastest the
    processor offers is chosen at start-up.
*/
struct ResamplingMixer
{
    enum class InstructionSet { sse2, avx2, avx512 };

    /** For each i < count, with p = u + ratio * i, k = (int) p and f = p - k: adds amplitude[i]
        times the source interpolated between in[k] and in[k + 1] into out0[i], and into out1[i]
        as well when it is given. The window must be readable from in[k - 1] to in[k + 2] for
        every p, and p must stay at or above 1.

        in1 given: a second source channel, added into out1 (which must be given and must not be
        out0). in1 null: the one channel goes into both outputs, or only into out0. RT. */
    static void add (const float* in0, const float* in1, float* out0, float* out1, const float* amplitude,
                     double u, double ratio, int count, bool cubic) noexcept;

    /** The implementation in use. */
    static InstructionSet getInstructionSet() noexcept;

    /** Whether this processor can run the implementation. */
    static bool isAvailable (InstructionSet set) noexcept;

    /** Switches the implementation, for tests and benchmarks; false, and no change, when the
        processor cannot run it. Never while anything renders. */
    static bool setInstructionSet (InstructionSet set) noexcept;
};

} // namespace sampler2
