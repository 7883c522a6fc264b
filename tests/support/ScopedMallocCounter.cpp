#include "support/ScopedMallocCounter.h"

#include "support/AudioThreadGuard.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

// The executable's definitions replace glibc's allocation functions for the whole process; each
// one only notes the call (for the counter and the audio-thread guard) and forwards to glibc's
// own implementation, so memory from either side can be released by free.
// ThreadSanitizer brings its own allocator: there the functions are left alone and nothing is counted.
// AddressSanitizer does too, but it calls a hook for every allocation (operator new's included).
#if defined (__SANITIZE_ADDRESS__)
 #define CORVANTIDE_COUNT_WITH_SANITIZER_HOOK 1
#elif ! defined (__SANITIZE_THREAD__)
 #define CORVANTIDE_REPLACE_ALLOCATION_FUNCTIONS 1
#endif

#if defined (CORVANTIDE_COUNT_WITH_SANITIZER_HOOK)
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, std::size_t),
                                                          void (*freeHook) (const volatile void*));
#endif

#if defined (CORVANTIDE_REPLACE_ALLOCATION_FUNCTIONS)
extern "C"
{
void* __libc_malloc (std::size_t size) noexcept;
void* __libc_calloc (std::size_t count, std::size_t size) noexcept;
void* __libc_realloc (void* p, std::size_t size) noexcept;
void* __libc_memalign (std::size_t alignment, std::size_t size) noexcept;
void __libc_free (void* p) noexcept;
}

#endif

namespace
{
thread_local long callsOnThisThread = 0;
thread_local int countingDepth = 0;

inline void noteCall (const char* what) noexcept
{
    if (countingDepth > 0)
        ++callsOnThisThread;

    velmora::test::detail::checkRealtimeCall (what);
}
} // namespace

#if defined (CORVANTIDE_COUNT_WITH_SANITIZER_HOOK)
namespace
{
// Installed before main; the hooks only note the calls, as the replaced functions do.
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (
    [] (const volatile void*, std::size_t) { noteCall ("malloc"); },
    [] (const volatile void* p)
    {
        if (p != nullptr)
            velmora::test::detail::checkRealtimeCall ("free");
    });
} // namespace
#endif

#if defined (CORVANTIDE_REPLACE_ALLOCATION_FUNCTIONS)
extern "C"
{
void* malloc (std::size_t size) noexcept
{
    noteCall ("malloc");
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size) noexcept
{
    noteCall ("calloc");
    return __libc_calloc (count, size);
}

void* realloc (void* p, std::size_t size) noexcept
{
    noteCall ("realloc");
    return __libc_realloc (p, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept
{
    noteCall ("aligned_alloc");
    return __libc_memalign (alignment, size);
}

void* memalign (std::size_t alignment, std::size_t size) noexcept
{
    noteCall ("memalign");
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** result, std::size_t alignment, std::size_t size) noexcept
{
    noteCall ("posix_memalign");

    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;

    auto* p = __libc_memalign (alignment, size);

    if (p == nullptr)
        return ENOMEM;

    *result = p;
    return 0;
}

// Replaced only to be seen: releasing memory on the audio thread is a fault as well.
void free (void* p) noexcept
{
    if (p != nullptr)
        velmora::test::detail::checkRealtimeCall ("free");

    __libc_free (p);
}
}
#endif

namespace velmora::test
{
ScopedMallocCounter::ScopedMallocCounter()
    : startCount (callsOnThisThread)
{
    ++countingDepth;
}

ScopedMallocCounter::~ScopedMallocCounter()
{
    --countingDepth;
}

long ScopedMallocCounter::getCount() const noexcept
{
    return callsOnThisThread - startCount;
}

} // namespace velmora::test
