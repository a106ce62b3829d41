#pragma once

// Qt is not built with ThreadSanitizer, so the locks inside QFuture (futex-based QMutex) are
// invisible to it and every value or error handed over through a future looks like a race.
// Executors announce each hand-off with handoffRelease(); code that has seen a future finish
// (test helpers) calls handoffAcquire(). Both compile to nothing outside ThreadSanitizer builds.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace ql::detail {

#if defined(__SANITIZE_THREAD__)
inline char g_futureHandoffToken;
inline void handoffRelease()
{
    __tsan_release(&g_futureHandoffToken);
}
inline void handoffAcquire()
{
    __tsan_acquire(&g_futureHandoffToken);
}
#else
inline void handoffRelease() {}
inline void handoffAcquire() {}
#endif

} // namespace ql::detail
