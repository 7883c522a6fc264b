#include "sampler/ResamplingMixer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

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

        // Each eight's source indices and fractions are worked out an eight ahead, so the loads
        // of the taps do not wait on that chain (14-19 % faster in cache). The indices go
        // through memory and come back as scalars: extracting them from the register took the
        // vector pipes the loop is short of. Truncating the position gives the same fraction as
        // converting its index back, in one instruction.
        alignas (16) int k[2][8];
        auto positions = [&] (int* toK) CORVANTIDE_AVX2
        {
            const auto pLow = _mm256_add_pd (start, _mm256_mul_pd (step, indexLow));
            const auto pHigh = _mm256_add_pd (start, _mm256_mul_pd (step, indexHigh));
            indexLow = _mm256_add_pd (indexLow, eight);
            indexHigh = _mm256_add_pd (indexHigh, eight);
            _mm_store_si128 (reinterpret_cast<__m128i*> (toK), _mm256_cvttpd_epi32 (pLow));
            _mm_store_si128 (reinterpret_cast<__m128i*> (toK + 4), _mm256_cvttpd_epi32 (pHigh));
            const auto fLow = _mm256_cvtpd_ps (_mm256_sub_pd (pLow, _mm256_round_pd (pLow, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)));
            const auto fHigh = _mm256_cvtpd_ps (_mm256_sub_pd (pHigh, _mm256_round_pd (pHigh, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)));
            return _mm256_insertf128_ps (_mm256_castps128_ps256 (fLow), fHigh, 1);
        };

        auto f = count >= 8 ? positions (k[0]) : _mm256_setzero_ps();

        for (; i + 8 <= count; i += 8)
        {
            const auto* kNow = k[(i >> 3) & 1];
            const auto fNext = positions (k[((i >> 3) + 1) & 1]);
            asm ("" : "+m" (k));    // keeps the indices in memory
            const Weights8<cubic> w (f);
            f = fNext;

            const auto a = _mm256_loadu_ps (amplitude + i);
            const auto left = w.apply (loadTaps8 (in0, kNow));
            _mm256_storeu_ps (out0 + i, _mm256_fmadd_ps (left, a, _mm256_loadu_ps (out0 + i)));

            if constexpr (stereoIn)
                _mm256_storeu_ps (out1 + i, _mm256_fmadd_ps (w.apply (loadTaps8 (in1, kNow)), a, _mm256_loadu_ps (out1 + i)));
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

        if (i < count)
            addTail<cubic, stereoIn, twoOut> (in0, in1, out0, out1, amplitude, u, ratio, i, count);
    }

    #undef CORVANTIDE_AVX2

    //==============================================================================
    // AVX-512: sixteen samples at a time where the pitch ratio keeps their source window within
    // 32 samples. Two loads fetch that window and one two-register permute per tap picks
    // every sample's neighbour out of it: the AVX2 transpose spends three shuffles per sample,
    // this a quarter of one. The arithmetic is the AVX2 path's, lane for lane, so both give the
    // same samples; the rest of a block and faster ratios go through the AVX2 path itself.

    #define CORVANTIDE_AVX512 __attribute__ ((target ("avx512f,avx512dq,avx2,fma")))

    /** Sixteen outputs span at most 15 * 1.75 + 1 source positions, which with the cubic's
        three neighbours fits the 32 samples of two registers. */
    constexpr double avx512MaxRatio = 1.75;

    template <bool cubic>
    struct Weights16
    {
        __m512 m1, t0, p1, p2;

        CORVANTIDE_AVX512 explicit Weights16 (__m512 f) noexcept
        {
            if constexpr (cubic)
            {
                const auto half = _mm512_set1_ps (0.5f), one = _mm512_set1_ps (1.0f), two = _mm512_set1_ps (2.0f);
                const auto oneHalf = _mm512_set1_ps (1.5f), twoHalf = _mm512_set1_ps (2.5f);
                const auto ff = _mm512_mul_ps (f, f);
                m1 = _mm512_mul_ps (f, _mm512_fmsub_ps (f, _mm512_fnmadd_ps (half, f, one), half));
                t0 = _mm512_fmadd_ps (ff, _mm512_fmsub_ps (oneHalf, f, twoHalf), one);
                p1 = _mm512_mul_ps (f, _mm512_fmadd_ps (f, _mm512_fnmadd_ps (oneHalf, f, two), half));
                p2 = _mm512_mul_ps (ff, _mm512_fmsub_ps (half, f, half));
            }
            else
            {
                m1 = t0 = p2 = _mm512_setzero_ps();
                p1 = f;
            }
        }
    };

    /** Sixteen outputs' neighbours from a window of 32 source samples from first - 1 on,
        offset giving each output's place in it. */
    template <bool cubic>
    CORVANTIDE_AVX512 inline __m512 interpolate16 (const float* x, int first, __m512i offset, const Weights16<cubic>& w) noexcept
    {
        const auto a = _mm512_loadu_ps (x + first - 1), b = _mm512_loadu_ps (x + first + 15);
        const auto one = _mm512_set1_epi32 (1);
        const auto dt0 = _mm512_add_epi32 (offset, one), dp1 = _mm512_add_epi32 (dt0, one);

        if constexpr (cubic)
        {
            const auto xm1 = _mm512_permutex2var_ps (a, offset, b), xt0 = _mm512_permutex2var_ps (a, dt0, b);
            const auto xp1 = _mm512_permutex2var_ps (a, dp1, b);
            const auto xp2 = _mm512_permutex2var_ps (a, _mm512_add_epi32 (dp1, one), b);
            return _mm512_fmadd_ps (w.m1, xm1, _mm512_fmadd_ps (w.t0, xt0, _mm512_fmadd_ps (w.p1, xp1, _mm512_mul_ps (w.p2, xp2))));
        }
        else
        {
            const auto xt0 = _mm512_permutex2var_ps (a, dt0, b), xp1 = _mm512_permutex2var_ps (a, dp1, b);
            return _mm512_fmadd_ps (_mm512_sub_ps (xp1, xt0), w.p1, xt0);
        }
    }

    // The 32-sample window reads past the samples the outputs use (up to 27 of them). Those are
    // read only where they lie on the page that holds the last sample used, which is as readable
    // as that sample; elsewhere the AVX2 loads, which read nothing past it, take the sixteen. A
    // masked load would avoid the check, but waits far longer when it misses the cache (a third
    // of the speed from memory, measured). Sanitizers check every byte a load touches: under
    // them the AVX2 loads take every sixteen.
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    constexpr bool readsPastWindows = false;
   #else
    constexpr bool readsPastWindows = true;
   #endif

    inline bool windowReadable (const float* x, int first, int last) noexcept
    {
        const auto pageOf = [] (const float* p) { return reinterpret_cast<std::uintptr_t> (p) >> 12; };
        return readsPastWindows && pageOf (x + first + 30) == pageOf (x + last + 2);
    }

    template <bool cubic, bool stereoIn, bool twoOut>
    CORVANTIDE_AVX512 void addAvx512 (const float* in0, const float* in1, float* out0, float* out1, const float* amplitude,
                                      double u, double ratio, int count) noexcept
    {
        int i = 0;

        if (std::abs (ratio) <= avx512MaxRatio)
        {
            const auto start = _mm512_set1_pd (u), step = _mm512_set1_pd (ratio);
            auto indexLow = _mm512_set_pd (7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0);
            auto indexHigh = _mm512_set_pd (15.0, 14.0, 13.0, 12.0, 11.0, 10.0, 9.0, 8.0);
            const auto sixteen = _mm512_set1_pd (16.0);

            for (; i + 16 <= count; i += 16)
            {
                const auto pLow = _mm512_add_pd (start, _mm512_mul_pd (step, indexLow));
                const auto pHigh = _mm512_add_pd (start, _mm512_mul_pd (step, indexHigh));
                indexLow = _mm512_add_pd (indexLow, sixteen);
                indexHigh = _mm512_add_pd (indexHigh, sixteen);

                const auto kLow = _mm512_cvttpd_epi32 (pLow), kHigh = _mm512_cvttpd_epi32 (pHigh);
                const auto fLow = _mm512_cvtpd_ps (_mm512_sub_pd (pLow, _mm512_cvtepi32_pd (kLow)));
                const auto fHigh = _mm512_cvtpd_ps (_mm512_sub_pd (pHigh, _mm512_cvtepi32_pd (kHigh)));

                // Playing backwards, the last output reads furthest down.
                const auto kFirst = _mm_cvtsi128_si32 (_mm256_castsi256_si128 (kLow));
                const auto kLast = _mm_extract_epi32 (_mm256_extracti128_si256 (kHigh, 1), 3);
                const auto lowest = std::min (kFirst, kLast), highest = std::max (kFirst, kLast);

                if (windowReadable (in0, lowest, highest) && (! stereoIn || windowReadable (in1, lowest, highest)))
                {
                    const Weights16<cubic> w (_mm512_insertf32x8 (_mm512_castps256_ps512 (fLow), fHigh, 1));
                    const auto k = _mm512_inserti32x8 (_mm512_castsi256_si512 (kLow), kHigh, 1);
                    const auto offset = _mm512_sub_epi32 (k, _mm512_set1_epi32 (lowest));
                    const auto a = _mm512_loadu_ps (amplitude + i);
                    const auto left = interpolate16<cubic> (in0, lowest, offset, w);
                    _mm512_storeu_ps (out0 + i, _mm512_fmadd_ps (left, a, _mm512_loadu_ps (out0 + i)));

                    if constexpr (stereoIn)
                        _mm512_storeu_ps (out1 + i, _mm512_fmadd_ps (interpolate16<cubic> (in1, lowest, offset, w), a, _mm512_loadu_ps (out1 + i)));
                    else if constexpr (twoOut)
                        _mm512_storeu_ps (out1 + i, _mm512_fmadd_ps (left, a, _mm512_loadu_ps (out1 + i)));

                    continue;
                }

                // The same positions and weights, the taps gathered as the AVX2 loop does.
                alignas (32) int k[16];
                _mm_store_si128 (reinterpret_cast<__m128i*> (k), _mm256_castsi256_si128 (kLow));
                _mm_store_si128 (reinterpret_cast<__m128i*> (k + 4), _mm256_extracti128_si256 (kLow, 1));
                _mm_store_si128 (reinterpret_cast<__m128i*> (k + 8), _mm256_castsi256_si128 (kHigh));
                _mm_store_si128 (reinterpret_cast<__m128i*> (k + 12), _mm256_extracti128_si256 (kHigh, 1));

                for (int half = 0; half < 2; ++half)
                {
                    const auto j = i + 8 * half;
                    const auto* kHalf = k + 8 * half;
                    const auto f = half == 0 ? fLow : fHigh;
                    const Weights8<cubic> w (f);
                    const auto a = _mm256_loadu_ps (amplitude + j);
                    const auto left = w.apply (loadTaps8 (in0, kHalf));
                    _mm256_storeu_ps (out0 + j, _mm256_fmadd_ps (left, a, _mm256_loadu_ps (out0 + j)));

                    if constexpr (stereoIn)
                        _mm256_storeu_ps (out1 + j, _mm256_fmadd_ps (w.apply (loadTaps8 (in1, kHalf)), a, _mm256_loadu_ps (out1 + j)));
                    else if constexpr (twoOut)
                        _mm256_storeu_ps (out1 + j, _mm256_fmadd_ps (left, a, _mm256_loadu_ps (out1 + j)));
                }
            }
        }

        if (i < count)
            addAvx2<cubic, stereoIn, twoOut> (in0, in1, out0 + i, out1 != nullptr ? out1 + i : nullptr, amplitude + i,
                                              u + ratio * i, ratio, count - i);
    }

    #undef CORVANTIDE_AVX512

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

    const Implementation avx512 { ResamplingMixer::InstructionSet::avx512,
                                  { { addAvx512<false, true, true>, addAvx512<false, false, true>, addAvx512<false, false, false> },
                                    { addAvx512<true, true, true>, addAvx512<true, false, true>, addAvx512<true, false, false> } } };

    bool hasAvx2() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }

    // Also false where the system does not save the 512-bit registers, which the check includes.
    bool hasAvx512() noexcept
    {
        __builtin_cpu_init();
        return hasAvx2() && __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq");
    }

    const Implementation& getImplementation (ResamplingMixer::InstructionSet set) noexcept
    {
        switch (set)
        {
            case ResamplingMixer::InstructionSet::avx512: return avx512;
            case ResamplingMixer::InstructionSet::avx2:   return avx2;
            case ResamplingMixer::InstructionSet::sse2:   break;
        }

        return sse2;
    }

    std::atomic<const Implementation*> current { hasAvx512() ? &avx512 : (hasAvx2() ? &avx2 : &sse2) };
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
    switch (set)
    {
        case InstructionSet::avx512: return hasAvx512();
        case InstructionSet::avx2:   return hasAvx2();
        case InstructionSet::sse2:   break;
    }

    return true;
}

bool ResamplingMixer::setInstructionSet (InstructionSet set) noexcept
{
    if (! isAvailable (set))
        return false;

    current.store (&getImplementation (set), std::memory_order_relaxed);
    return true;
}

} // namespace sampler2
