#include "sampler/ResamplingMixer.h"

#include <atomic>

#include <emmintrin.h>
#include <immintrin.h>

namespace sampler2
{
namespace
{
    //==============================================================================
    // One sample at a time: the tails of both implementations.

    template <bool cubic>
    inline float interpolateOne (const float* x, int k, float f) noexcept
    {
        if constexpr (! cubic)
        {
            return x[k] + (x[k + 1] - x[k]) * f;
        }
        else
        {
            // The 4-point cubic Hermite (Catmull-Rom) weights.
            const auto wm1 = f * (-0.5f + f * (1.0f - 0.5f * f));
            const auto w0 = 1.0f + f * f * (-2.5f + 1.5f * f);
            const auto w1 = f * (0.5f + f * (2.0f - 1.5f * f));
            const auto w2 = f * f * (-0.5f + 0.5f * f);
            return wm1 * x[k - 1] + w0 * x[k] + w1 * x[k + 1] + w2 * x[k + 2];
        }
    }

    template <bool cubic, bool stereoIn, bool twoOut>
    inline void addTail (const float* in0, const float* in1, float* out0, float* out1, const float* amplitude,
                         double u, double ratio, int from, int count) noexcept
    {
        for (int i = from; i < count; ++i)
        {
            const auto position = u + ratio * i;
            const auto k = static_cast<int> (position);
            const auto f = static_cast<float> (position - k);
            const auto a = amplitude[i];
            const auto left = interpolateOne<cubic> (in0, k, f) * a;

            if constexpr (stereoIn)
            {
                out0[i] += left;
                out1[i] += interpolateOne<cubic> (in1, k, f) * a;
            }
            else
            {
                out0[i] += left;

                if constexpr (twoOut)
                    out1[i] += left;
            }
        }
    }

    //==============================================================================
    // SSE2: four samples at a time. One unaligned load per sample gives its four neighbours; a
    // transpose turns four such loads into the four taps of all four samples.

    struct Taps4
    {
        __m128 m1, t0, p1, p2;
    };

    inline Taps4 loadTaps4 (const float* x, const int* k) noexcept
    {
        auto a = _mm_loadu_ps (x + k[0] - 1);
        auto b = _mm_loadu_ps (x + k[1] - 1);
        auto c = _mm_loadu_ps (x + k[2] - 1);
        auto d = _mm_loadu_ps (x + k[3] - 1);
        _MM_TRANSPOSE4_PS (a, b, c, d);
        return { a, b, c, d };
    }

    template <bool cubic>
    struct Weights4
    {
        __m128 m1, t0, p1, p2;

        explicit Weights4 (__m128 f) noexcept
        {
            if constexpr (cubic)
            {
                const auto half = _mm_set1_ps (0.5f), one = _mm_set1_ps (1.0f), two = _mm_set1_ps (2.0f);
                const auto oneHalf = _mm_set1_ps (1.5f), twoHalf = _mm_set1_ps (2.5f);
                const auto ff = _mm_mul_ps (f, f);
                m1 = _mm_mul_ps (f, _mm_sub_ps (_mm_mul_ps (f, _mm_sub_ps (one, _mm_mul_ps (half, f))), half));
                t0 = _mm_add_ps (one, _mm_mul_ps (ff, _mm_sub_ps (_mm_mul_ps (oneHalf, f), twoHalf)));
                p1 = _mm_mul_ps (f, _mm_add_ps (half, _mm_mul_ps (f, _mm_sub_ps (two, _mm_mul_ps (oneHalf, f)))));
                p2 = _mm_mul_ps (ff, _mm_mul_ps (half, _mm_sub_ps (f, one)));
            }
            else
            {
                m1 = t0 = p2 = _mm_setzero_ps();
                p1 = f;
            }
        }

        __m128 apply (const Taps4& x) const noexcept
        {
            if constexpr (cubic)
                return _mm_add_ps (_mm_add_ps (_mm_mul_ps (m1, x.m1), _mm_mul_ps (t0, x.t0)),
                                   _mm_add_ps (_mm_mul_ps (p1, x.p1), _mm_mul_ps (p2, x.p2)));
            else
                return _mm_add_ps (x.t0, _mm_mul_ps (_mm_sub_ps (x.p1, x.t0), p1));
        }
    };

    template <bool cubic, bool stereoIn, bool twoOut>
    void addSse2 (const float* in0, const float* in1, float* out0, float* out1, const float* amplitude,
                  double u, double ratio, int count) noexcept
    {
        const auto start = _mm_set1_pd (u), step = _mm_set1_pd (ratio);
        auto index01 = _mm_set_pd (1.0, 0.0), index23 = _mm_set_pd (3.0, 2.0);
        const auto four = _mm_set1_pd (4.0);
        int i = 0;

        for (; i + 4 <= count; i += 4)
        {
            const auto p01 = _mm_add_pd (start, _mm_mul_pd (step, index01));
            const auto p23 = _mm_add_pd (start, _mm_mul_pd (step, index23));
            index01 = _mm_add_pd (index01, four);
            index23 = _mm_add_pd (index23, four);

            const auto k01 = _mm_cvttpd_epi32 (p01), k23 = _mm_cvttpd_epi32 (p23);
            const auto f01 = _mm_cvtpd_ps (_mm_sub_pd (p01, _mm_cvtepi32_pd (k01)));
            const auto f23 = _mm_cvtpd_ps (_mm_sub_pd (p23, _mm_cvtepi32_pd (k23)));
            const Weights4<cubic> w (_mm_movelh_ps (f01, f23));

            alignas (16) int k[4];
            _mm_store_si128 (reinterpret_cast<__m128i*> (k), _mm_unpacklo_epi64 (k01, k23));

            const auto a = _mm_loadu_ps (amplitude + i);
            const auto left = _mm_mul_ps (w.apply (loadTaps4 (in0, k)), a);
            _mm_storeu_ps (out0 + i, _mm_add_ps (_mm_loadu_ps (out0 + i), left));

            if constexpr (stereoIn)
                _mm_storeu_ps (out1 + i, _mm_add_ps (_mm_loadu_ps (out1 + i), _mm_mul_ps (w.apply (loadTaps4 (in1, k)), a)));
            else if constexpr (twoOut)
                _mm_storeu_ps (out1 + i, _mm_add_ps (_mm_loadu_ps (out1 + i), left));
        }

        addTail<cubic, stereoIn, twoOut> (in0, in1, out0, out1, amplitude, u, ratio, i, count);
    }

    //==============================================================================
    // AVX2 and FMA: eight samples at a time. Each 256-bit row holds the neighbours of sample j
    // in its low half and of sample j + 4 in its high half, so the in-lane transpose gives the
    // taps of all eight.

    #define CORVANTIDE_AVX2 __attribute__ ((target ("avx2,fma")))

    struct Taps8
    {
        __m256 m1, t0, p1, p2;
    };

    CORVANTIDE_AVX2 inline __m256 loadPair (const float* low, const float* high) noexcept
    {
        return _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (low)), _mm_loadu_ps (high), 1);
    }

    CORVANTIDE_AVX2 inline Taps8 loadTaps8 (const float* x, const int* k) noexcept
    {
        const auto r0 = loadPair (x + k[0] - 1, x + k[4] - 1);
        const auto r1 = loadPair (x + k[1] - 1, x + k[5] - 1);
        const auto r2 = loadPair (x + k[2] - 1, x + k[6] - 1);
        const auto r3 = loadPair (x + k[3] - 1, x + k[7] - 1);
        const auto t0 = _mm256_unpacklo_ps (r0, r1), t1 = _mm256_unpacklo_ps (r2, r3);
        const auto t2 = _mm256_unpackhi_ps (r0, r1), t3 = _mm256_unpackhi_ps (r2, r3);
        return { _mm256_shuffle_ps (t0, t1, 0x44), _mm256_shuffle_ps (t0, t1, 0xee),
                 _mm256_shuffle_ps (t2, t3, 0x44), _mm256_shuffle_ps (t2, t3, 0xee) };
    }

    template <bool cubic>
    struct Weights8
    {
        __m256 m1, t0, p1, p2;

        CORVANTIDE_AVX2 explicit Weights8 (__m256 f) noexcept
        {
            if constexpr (cubic)
            {
                const auto half = _mm256_set1_ps (0.5f), one = _mm256_set1_ps (1.0f), two = _mm256_set1_ps (2.0f);
                const auto oneHalf = _mm256_set1_ps (1.5f), twoHalf = _mm256_set1_ps (2.5f);
                const auto ff = _mm256_mul_ps (f, f);
                m1 = _mm256_mul_ps (f, _mm256_fmsub_ps (f, _mm256_fnmadd_ps (half, f, one), half));
                t0 = _mm256_fmadd_ps (ff, _mm256_fmsub_ps (oneHalf, f, twoHalf), one);
                p1 = _mm256_mul_ps (f, _mm256_fmadd_ps (f, _mm256_fnmadd_ps (oneHalf, f, two), half));
                p2 = _mm256_mul_ps (ff, _mm256_fmsub_ps (half, f, half));
            }
            else
            {
                m1 = t0 = p2 = _mm256_setzero_ps();
                p1 = f;
            }
        }

        CORVANTIDE_AVX2 __m256 apply (const Taps8& x) const noexcept
        {
            if constexpr (cubic)
                return _mm256_fmadd_ps (m1, x.m1, _mm256_fmadd_ps (t0, x.t0, _mm256_fmadd_ps (p1, x.p1, _mm256_mul_ps (p2, x.p2))));
            else
                return _mm256_fmadd_ps (_mm256_sub_ps (x.p1, x.t0), p1, x.t0);
        }
    };

    template <bool cubic, bool stereoIn, bool twoOut>
    CORVANTIDE_AVX2 void addAvx2 (const float* in0, const float* in1, float* out0, float* out1, const float* amplitude,
                                  double u, double ratio, int count) noexcept
    {
        const auto start = _mm256_set1_pd (u), step = _mm256_set1_pd (ratio);
        auto indexLow = _mm256_set_pd (3.0, 2.0, 1.0, 0.0), indexHigh = _mm256_set_pd (7.0, 6.0, 5.0, 4.0);
        const auto eight = _mm256_set1_pd (8.0);
        int i = 0;

        for (; i + 8 <= count; i += 8)
        {
            const auto pLow = _mm256_add_pd (start, _mm256_mul_pd (step, indexLow));
            const auto pHigh = _mm256_add_pd (start, _mm256_mul_pd (step, indexHigh));
            indexLow = _mm256_add_pd (indexLow, eight);
            indexHigh = _mm256_add_pd (indexHigh, eight);

            const auto kLow = _mm256_cvttpd_epi32 (pLow), kHigh = _mm256_cvttpd_epi32 (pHigh);
            const auto fLow = _mm256_cvtpd_ps (_mm256_sub_pd (pLow, _mm256_cvtepi32_pd (kLow)));
            const auto fHigh = _mm256_cvtpd_ps (_mm256_sub_pd (pHigh, _mm256_cvtepi32_pd (kHigh)));
            const Weights8<cubic> w (_mm256_insertf128_ps (_mm256_castps128_ps256 (fLow), fHigh, 1));

            alignas (32) int k[8];
            _mm_store_si128 (reinterpret_cast<__m128i*> (k), kLow);
            _mm_store_si128 (reinterpret_cast<__m128i*> (k + 4), kHigh);

            const auto a = _mm256_loadu_ps (amplitude + i);
            const auto left = w.apply (loadTaps8 (in0, k));
            _mm256_storeu_ps (out0 + i, _mm256_fmadd_ps (left, a, _mm256_loadu_ps (out0 + i)));

            if constexpr (stereoIn)
                _mm256_storeu_ps (out1 + i, _mm256_fmadd_ps (w.apply (loadTaps8 (in1, k)), a, _mm256_loadu_ps (out1 + i)));
            else if constexpr (twoOut)
                _mm256_storeu_ps (out1 + i, _mm256_fmadd_ps (left, a, _mm256_loadu_ps (out1 + i)));
        }

        // The rest four at a time, then one by one.
        if (i + 4 <= count)
        {
            addSse2<cubic, stereoIn, twoOut> (in0, in1, out0 + i, out1 != nullptr ? out1 + i : nullptr, amplitude + i,
                                              u + ratio * i, ratio, 4);
            i += 4;
        }

        addTail<cubic, stereoIn, twoOut> (in0, in1, out0, out1, amplitude, u, ratio, i, count);
    }

    #undef CORVANTIDE_AVX2

    //==============================================================================
    using AddFunction = void (*) (const float*, const float*, float*, float*, const float*, double, double, int) noexcept;

    /** Every variant of one implementation, by interpolation and channel layout. */
    struct Implementation
    {
        ResamplingMixer::InstructionSet set;
        AddFunction functions[2][3];    // [cubic][stereo, mono into two, mono into one]
    };

    const Implementation sse2 { ResamplingMixer::InstructionSet::sse2,
                                { { addSse2<false, true, true>, addSse2<false, false, true>, addSse2<false, false, false> },
                                  { addSse2<true, true, true>, addSse2<true, false, true>, addSse2<true, false, false> } } };

    const Implementation avx2 { ResamplingMixer::InstructionSet::avx2,
                                { { addAvx2<false, true, true>, addAvx2<false, false, true>, addAvx2<false, false, false> },
                                  { addAvx2<true, true, true>, addAvx2<true, false, true>, addAvx2<true, false, false> } } };

    bool hasAvx2() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }

    std::atomic<const Implementation*> current { hasAvx2() ? &avx2 : &sse2 };
}

//==============================================================================
void ResamplingMixer::add (const float* in0, const float* in1, float* out0, float* out1, const float* amplitude,
                           double u, double ratio, int count, bool cubic) noexcept
{
    if (count <= 0)
        return;

    const auto layout = in1 != nullptr ? 0 : (out1 != nullptr ? 1 : 2);
    current.load (std::memory_order_relaxed)->functions[cubic ? 1 : 0][layout] (in0, in1, out0, out1, amplitude, u, ratio, count);
}

ResamplingMixer::InstructionSet ResamplingMixer::getInstructionSet() noexcept
{
    return current.load (std::memory_order_relaxed)->set;
}

bool ResamplingMixer::isAvailable (InstructionSet set) noexcept
{
    return set == InstructionSet::sse2 || hasAvx2();
}

bool ResamplingMixer::setInstructionSet (InstructionSet set) noexcept
{
    if (! isAvailable (set))
        return false;

    current.store (set == InstructionSet::avx2 ? &avx2 : &sse2, std::memory_order_relaxed);
    return true;
}

} // namespace sampler2
