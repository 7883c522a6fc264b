#pragma once

// Force-included by the ThreadSanitizer build. GCC has no __has_feature, so the single-producer
// queues would not tell ThreadSanitizer about their fences and every hand-over through them
// would be reported as a race.
#if defined(__SANITIZE_THREAD__) && defined(__cplusplus)
namespace moodycamel { inline int ae_tsan_global; }
extern "C" void AnnotateHappensBefore (const char*, int, void*);
extern "C" void AnnotateHappensAfter (const char*, int, void*);
#define AE_TSAN_ANNOTATE_RELEASE() AnnotateHappensBefore (__FILE__, __LINE__, static_cast<void*> (&::moodycamel::ae_tsan_global))
#define AE_TSAN_ANNOTATE_ACQUIRE() AnnotateHappensAfter (__FILE__, __LINE__, static_cast<void*> (&::moodycamel::ae_tsan_global))
#endif
