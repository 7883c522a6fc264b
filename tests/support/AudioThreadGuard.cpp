/*
 * Replaces the C library's mutex lock, file open and read functions in the executable and keeps
 * the first such call made on a marked thread while a guard lives. Each replacement runs a check
 * and then forwards the call, so the program behaves as before. A check that finds a fault stores
 * only a name and raw stack addresses in one process-wide slot; they become text later, when
 * takeFault is called. The guard's constructor does the slow preparation, reading the executable's
 * symbols and warming up backtrace, before it arms the checks.
 */
#include "support/AudioThreadGuard.h"

#include "framework/RealtimeMark.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined (__SANITIZE_THREAD__) || ! defined (CORVANTIDE_AUDIO_THREAD_GUARD)
 // Without the hooks, isAvailable returns false, but checkRealtimeCall is still compiled, so its
 // callers link either way.
 #define CORVANTIDE_GUARD_HOOKS 0
#else
 #define CORVANTIDE_GUARD_HOOKS 1
#endif

namespace velmora::test
{
namespace
{
// A count, not a flag, so guards may overlap: checks run until the last one goes. They still share
// one fault slot.
std::atomic<int> armedGuards { 0 };
// Set while a check runs on this thread. A lock or read made by the check itself, inside backtrace
// for instance, would otherwise enter a hook again and recurse.
thread_local bool insideHook = false;

constexpr int maxFrames = 48;

struct Fault
{
    std::atomic<bool> present { false };
    // The pointer is kept, not the text, so it must outlive the fault; the hooks here pass string
    // literals.
    const char* what = nullptr;
    void* frames[maxFrames] {};
    int numFrames = 0;
};

Fault firstFault;

//==============================================================================
/** The functions of the test executable, from its own symbol table: hidden symbols are not in
    the dynamic one that dladdr reads. Loaded while the guard is made, off the audio thread. */
class SymbolTable
{
public:
    // Covers start up to but not including end. The name points into the mapped executable, so
    // that mapping must stay in place as long as the table is used.
    struct Function
    {
        std::uintptr_t start, end;
        const char* mangledName;
    };

    void load()
    {
        if (loaded)
            return;

        // Set before anything can fail, so a failed load is not tried again. The table then stays
        // empty: describe falls back to dladdr, and no lock counts as permitted.
        loaded = true;
        const auto fd = ::open ("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        struct stat info {};

        if (fd < 0 || ::fstat (fd, &info) != 0)
            return;

        const auto* image = static_cast<const char*> (::mmap (nullptr, static_cast<size_t> (info.st_size), PROT_READ, MAP_PRIVATE, fd, 0));
        ::close (fd);

        if (image == MAP_FAILED)
            return;

        // The symbol table holds addresses as linked, while backtrace gives them as loaded. With a
        // bias of 0x555555554000, a symbol value of 0x1200 becomes 0x555555555200.
        std::uintptr_t bias = 0;
        dl_iterate_phdr ([] (dl_phdr_info* phdr, size_t, void* result)
        {
            *static_cast<std::uintptr_t*> (result) = phdr->dlpi_addr;
            return 1; // the first entry is the program itself
        }, &bias);

        const auto& header = *reinterpret_cast<const Elf64_Ehdr*> (image);
        const auto* sections = reinterpret_cast<const Elf64_Shdr*> (image + header.e_shoff);

        for (int s = 0; s < header.e_shnum; ++s)
        {
            if (sections[s].sh_type != SHT_SYMTAB)
                continue;

            const auto* symbols = reinterpret_cast<const Elf64_Sym*> (image + sections[s].sh_offset);
            // For a symbol table, sh_link is the index of the section holding its strings, and
            // each st_name is an offset into that section.
            const auto* names = image + sections[sections[s].sh_link].sh_offset;
            const auto count = sections[s].sh_size / sizeof (Elf64_Sym);

            // Imported functions have the value 0 and an entry without a size can hold no address,
            // so both are left out.
            for (size_t i = 0; i < count; ++i)
                if (ELF64_ST_TYPE (symbols[i].st_info) == STT_FUNC && symbols[i].st_size > 0 && symbols[i].st_value != 0)
                    functions.push_back ({ bias + symbols[i].st_value, bias + symbols[i].st_value + symbols[i].st_size,
                                           names + symbols[i].st_name });
        }

        // find does a binary search and depends on this order. Aliases with the same start stay as
        // separate entries, and find returns whichever sorted last.
        std::sort (functions.begin(), functions.end(), [] (const Function& a, const Function& b) { return a.start < b.start; });

        // Names are matched once here, so a lock check only has to compare its callers with
        // address ranges. The prefixes are mangled names with their lengths, such as 13 for
        // MPEInstrument; the K in the last name marks enter as a const member.
        for (const auto& f : functions)
        {
            for (const auto* prefix : { "_ZN4juce13MPEInstrument", "_ZN4juce18MPESynthesiserBase" })
                if (std::strncmp (f.mangledName, prefix, std::strlen (prefix)) == 0)
                    permittedLockers.push_back ({ f.start, f.end });

            if (std::strcmp (f.mangledName, "_ZNK4juce15CriticalSection5enterEv") == 0)
                criticalSectionEnter.push_back ({ f.start, f.end });
        }
    }

    /** The function holding the address, or nullptr. Never allocates. */
    const Function* find (std::uintptr_t address) const noexcept
    {
        // Finds the first function starting after the address; the one before it is the only
        // candidate. With functions at 100 to 140 and 200 to 230, address 120 gives the first,
        // while 150 steps back to it, lies past its end and gives nullptr.
        auto it = std::upper_bound (functions.begin(), functions.end(), address,
                                    [] (std::uintptr_t a, const Function& f) { return a < f.start; });

        if (it == functions.begin())
            return nullptr;

        --it;
        return address < it->end ? &*it : nullptr;
    }

    /** True when the lock's taker is a function of JUCE's MPE classes: the caller of the
        replaced pthread_mutex_lock, or the caller of juce::CriticalSection::enter. Never
        allocates. */
    bool isPermittedLocker (void* const* frames, int numFrames) const noexcept
    {
        int hook = 0;

        // The hook is searched for by name because inlining can change how many frames of the
        // check lie above it.
        while (hook < numFrames && ! isNamed (frames[hook], "pthread_mutex_lock"))
            ++hook;

        const auto* callers = frames + hook + 1;
        // When the hook is not found, hook equals numFrames and this is -1, so the lock is not
        // permitted.
        const auto numCallers = numFrames - hook - 1;

        if (numCallers < 1)
            return false;

        if (isIn (permittedLockers, callers[0]))
            return true;

        // CriticalSection::enter alone is not enough, since any code may call it; its own caller
        // must be an MPE function. The test above covers an enter that was inlined into that
        // caller.
        return numCallers >= 2 && isIn (criticalSectionEnter, callers[0]) && isIn (permittedLockers, callers[1]);
    }

    std::string describe (void* address) const
    {
        const char* mangled = nullptr;

        // The executable's own table comes first; dladdr serves addresses in shared libraries.
        if (const auto* f = find (reinterpret_cast<std::uintptr_t> (address)))
            mangled = f->mangledName;
        else if (Dl_info info {}; dladdr (address, &info) != 0 && info.dli_sname != nullptr)
            mangled = info.dli_sname;

        if (mangled == nullptr)
            return "?";

        int status = 0;
        char* demangled = abi::__cxa_demangle (mangled, nullptr, nullptr, &status);
        // Plain C names such as read do not demangle and are shown as they are.
        std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
        std::free (demangled);
        return name;
    }

private:
    using Ranges = std::vector<std::pair<std::uintptr_t, std::uintptr_t>>;

    bool isNamed (void* address, const char* mangledName) const noexcept
    {
        const auto* f = find (reinterpret_cast<std::uintptr_t> (address));
        return f != nullptr && std::strcmp (f->mangledName, mangledName) == 0;
    }

    static bool isIn (const Ranges& ranges, void* address) noexcept
    {
        const auto a = reinterpret_cast<std::uintptr_t> (address);
        return std::any_of (ranges.begin(), ranges.end(), [a] (const auto& r) { return a >= r.first && a < r.second; });
    }

    bool loaded = false;
    std::vector<Function> functions;
    Ranges permittedLockers, criticalSectionEnter;
};

SymbolTable symbols;

// The exchange lets one thread through to fill the slot. Later faults are dropped until takeFault
// or a new guard clears the flag.
void recordFault (const char* what) noexcept
{
    if (firstFault.present.exchange (true))
        return;

    firstFault.what = what;
    firstFault.numFrames = ::backtrace (firstFault.frames, maxFrames);
}

bool shouldCheck() noexcept
{
    // The count comes first, so with no guard alive a hook costs little more than one atomic load.
    return armedGuards.load (std::memory_order_relaxed) > 0 && ! insideHook && ScopedRealtimeMark::isCurrentThreadMarked();
}

/** Locks are checked apart: the callers decide whether the lock is one the guard lets pass. */
[[maybe_unused]] void checkLock() noexcept
{
    if (! shouldCheck())
        return;

    insideHook = true;

    // Room for this function, the hook, CriticalSection::enter and its caller, with two to spare.
    // A fault takes its own, longer backtrace.
    void* frames[6];
    const auto numFrames = ::backtrace (frames, 6);

    if (! symbols.isPermittedLocker (frames, numFrames))
        recordFault ("pthread_mutex_lock");

    insideHook = false;
}
} // namespace

//==============================================================================
namespace detail
{
void checkRealtimeCall (const char* what) noexcept
{
    if (! shouldCheck())
        return;

    insideHook = true;
    recordFault (what);
    insideHook = false;
}
} // namespace detail

AudioThreadGuard::AudioThreadGuard()
{
    symbols.load();

    // The first backtrace loads the unwinder, which allocates: not on the audio thread.
    void* frames[4];
    ::backtrace (frames, 4);

    // Drops a fault left by an earlier guard, which its destructor does not do. Arming comes last,
    // so no check runs for this guard before the symbols are ready.
    firstFault.present = false;
    ++armedGuards;
}

AudioThreadGuard::~AudioThreadGuard()
{
    --armedGuards;
}

std::string AudioThreadGuard::takeFault()
{
    if (! firstFault.present.load())
        return {};

    std::string text = std::string (firstFault.what) + " on the audio thread:\n";

    // Describing a frame allocates, which is why it happens here and not when the fault is
    // recorded.
    for (int i = 0; i < firstFault.numFrames; ++i)
        text += "    " + symbols.describe (firstFault.frames[i]) + "\n";

    // Cleared only after the text is built: while the flag is set, recordFault leaves the slot
    // alone.
    firstFault.present = false;
    return text;
}

bool AudioThreadGuard::isAvailable() noexcept
{
    return CORVANTIDE_GUARD_HOOKS != 0;
}

} // namespace velmora::test

//==============================================================================
// The executable's definitions take the place of the C library's; each checks, then forwards
// to the next definition (the C library's), looked up once before main.
#if CORVANTIDE_GUARD_HOOKS
namespace
{
template <typename Function>
Function next (const char* name)
{
    // RTLD_NEXT searches the objects after this one. A plain lookup could find the hook itself,
    // which would then call itself without end.
    return reinterpret_cast<Function> (::dlsym (RTLD_NEXT, name));
}

using MutexLock = int (*) (pthread_mutex_t*);
using Open = int (*) (const char*, int, ...);
using OpenAt = int (*) (int, const char*, int, ...);
using FOpen = FILE* (*) (const char*, const char*);
using Read = ssize_t (*) (int, void*, size_t);

struct NextFunctions
{
    MutexLock mutexLock = next<MutexLock> ("pthread_mutex_lock");
    Open open = next<Open> ("open");
    Open open64 = next<Open> ("open64");
    OpenAt openat = next<OpenAt> ("openat");
    OpenAt openat64 = next<OpenAt> ("openat64");
    FOpen fopen = next<FOpen> ("fopen");
    FOpen fopen64 = next<FOpen> ("fopen64");
    Read read = next<Read> ("read");
};

// A static inside the function is built on first use, so a hook called by another file's
// initialiser still finds its target.
NextFunctions& getNext()
{
    static NextFunctions functions;
    return functions;
}

[[maybe_unused]] const auto& resolvedBeforeMain = getNext();

bool takesMode (int flags) noexcept
{
    // O_TMPFILE includes the O_DIRECTORY bit, so all its bits must match. Testing for any of them
    // would read a mode that a plain directory open never passed.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}
} // namespace

// C linkage keeps the names unmangled, as callers of the C library refer to them.
extern "C"
{
int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    velmora::test::checkLock();
    return getNext().mutexLock (mutex);
}

// A mode follows the flags only when the call creates a file.
#define CORVANTIDE_TAKE_MODE(flags)                                         \
    mode_t mode = 0;                                                       \
    if (takesMode (flags))                                                 \
    {                                                                      \
        va_list args;                                                      \
        va_start (args, flags);                                            \
        mode = static_cast<mode_t> (va_arg (args, int));                   \
        va_end (args);                                                     \
    }

// The name is both the text of the fault and the member that is forwarded to. Without a creating
// flag the mode passed on is 0, which open ignores.
#define CORVANTIDE_OPEN_HOOK(name)                                          \
    int name (const char* path, int flags, ...)                            \
    {                                                                      \
        velmora::test::detail::checkRealtimeCall (#name);                  \
        CORVANTIDE_TAKE_MODE (flags)                                       \
        return getNext().name (path, flags, mode);                         \
    }

#define CORVANTIDE_OPENAT_HOOK(name)                                        \
    int name (int folder, const char* path, int flags, ...)                \
    {                                                                      \
        velmora::test::detail::checkRealtimeCall (#name);                  \
        CORVANTIDE_TAKE_MODE (flags)                                       \
        return getNext().name (folder, path, flags, mode);                 \
    }

CORVANTIDE_OPEN_HOOK (open)
CORVANTIDE_OPEN_HOOK (open64)
CORVANTIDE_OPENAT_HOOK (openat)
CORVANTIDE_OPENAT_HOOK (openat64)

FILE* fopen (const char* path, const char* mode)
{
    velmora::test::detail::checkRealtimeCall ("fopen");
    return getNext().fopen (path, mode);
}

FILE* fopen64 (const char* path, const char* mode)
{
    velmora::test::detail::checkRealtimeCall ("fopen64");
    return getNext().fopen64 (path, mode);
}

// Counts reads from every kind of descriptor, pipes and sockets as well as files.
ssize_t read (int fd, void* buffer, size_t size)
{
    velmora::test::detail::checkRealtimeCall ("read");
    return getNext().read (fd, buffer, size);
}
}
#endif
