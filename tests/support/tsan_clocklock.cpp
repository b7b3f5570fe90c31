// Linked into the ThreadSanitizer build only. libstdc++ 12 waits on a timed
// mutex with pthread_mutex_clocklock, which the sanitizer does not intercept
// (g++ 12 and clang 16 alike): it misses those acquisitions and reports the
// unlocks and everything the mutex guards. This definition takes the place of
// glibc's and waits with pthread_mutex_timedlock, which it does intercept,
// until the same moment measured on the real-time clock.

#include <pthread.h>
#include <time.h>

#include <cstdint>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* deadline) {
  timespec now{};
  clock_gettime(clock, &now);
  const std::int64_t left =
      (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const std::int64_t at = real.tv_sec * 1000000000LL + real.tv_nsec + (left > 0 ? left : 0);
  const timespec realDeadline{static_cast<time_t>(at / 1000000000LL),
                              static_cast<long>(at % 1000000000LL)};
  return pthread_mutex_timedlock(mutex, &realDeadline);
}
