// Clang's thread-safety analysis (-Wthread-safety) over the tool's locks: the attributes, and a
// mutex and its scoped lock that carry them (libstdc++'s std::mutex carries none). Under other
// compilers the attributes are empty and Mutex is a plain std::mutex.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QLCLI_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QLCLI_THREAD_ATTRIBUTE(x)
#endif

#define QLCLI_CAPABILITY(x) QLCLI_THREAD_ATTRIBUTE(capability(x))
#define QLCLI_SCOPED_CAPABILITY QLCLI_THREAD_ATTRIBUTE(scoped_lockable)
#define QLCLI_GUARDED_BY(x) QLCLI_THREAD_ATTRIBUTE(guarded_by(x))
#define QLCLI_PT_GUARDED_BY(x) QLCLI_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define QLCLI_ACQUIRED_BEFORE(...) QLCLI_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define QLCLI_REQUIRES(...) QLCLI_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define QLCLI_ACQUIRE(...) QLCLI_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define QLCLI_RELEASE(...) QLCLI_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define QLCLI_EXCLUDES(...) QLCLI_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace qlcli {

class QLCLI_CAPABILITY("mutex") Mutex {
 public:
  void lock() QLCLI_ACQUIRE() { mutex_.lock(); }
  void unlock() QLCLI_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class QLCLI_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QLCLI_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QLCLI_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Waits on a held Mutex: wait(mutex) releases it while waiting and holds it again on return, so
// that the caller keeps it as the analysis sees it. Write the condition as a loop around the
// wait, in the function that holds the lock, so that the analysis checks what it reads.
using CondVar = std::condition_variable_any;

}  // namespace qlcli
