#include "foundation/xq_mutex.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/xq_exception.h"
#include "foundation/xq_sys.h"

namespace xqKIT {

namespace {
thread_local int32_t t_tid = 0;

// The child of a fork runs on a new kernel thread id: forget the forking thread's cached one.
void forget_tid_in_child() { t_tid = 0; }
const int g_atfork = pthread_atfork(nullptr, nullptr, forget_tid_in_child);

// A failing POSIX mutex call: thrown with the xq_strerror text of its code.
void check(int rc) {
  if (rc != 0) throw xq_exception_backtrace(xq_strerror(rc));
}
}  // namespace

int32_t xq_gettid() {
  if (t_tid == 0) t_tid = static_cast<int32_t>(syscall(SYS_gettid));
  return t_tid;
}

xq_mutex::xq_mutex() : owner_(0), depth_(0) {
  // Initialisation errors of the default mutexes are not reported; they cannot fail on Linux.
  pthread_mutex_init(&guard_, nullptr);
  pthread_mutex_init(&main_, nullptr);
}

xq_mutex::~xq_mutex() {
  pthread_mutex_destroy(&main_);
  pthread_mutex_destroy(&guard_);
}

void xq_mutex::lock() {
  const int32_t me = xq_gettid();
  check(pthread_mutex_lock(&guard_));
  if (owner_ == me) {
    ++depth_;
    check(pthread_mutex_unlock(&guard_));
    return;
  }
  check(pthread_mutex_unlock(&guard_));
  // The guard is never held while blocking here, so others can still read owner and depth.
  check(pthread_mutex_lock(&main_));
  check(pthread_mutex_lock(&guard_));
  owner_ = me;
  ++depth_;
  check(pthread_mutex_unlock(&guard_));
}

void xq_mutex::unlock() {
  const int32_t me = xq_gettid();
  check(pthread_mutex_lock(&guard_));
  if (depth_ <= 0) {
    check(pthread_mutex_unlock(&guard_));
    return;
  }
  if (owner_ != me) {
    check(pthread_mutex_unlock(&guard_));
    throw xq_exception_backtrace("xq_mutex::unlock: the calling thread does not own the mutex");
  }
  if (--depth_ > 0) {
    check(pthread_mutex_unlock(&guard_));
    return;
  }
  owner_ = 0;
  check(pthread_mutex_unlock(&guard_));
  check(pthread_mutex_unlock(&main_));
}

int32_t xq_mutex::owner() const {
  check(pthread_mutex_lock(&guard_));
  const int32_t o = owner_;
  check(pthread_mutex_unlock(&guard_));
  return o;
}

int32_t xq_mutex::depth() const {
  check(pthread_mutex_lock(&guard_));
  const int32_t d = depth_;
  check(pthread_mutex_unlock(&guard_));
  return d;
}

}  // namespace xqKIT
