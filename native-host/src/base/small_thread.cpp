/*
 * Runs one routine at a time on a thread whose stack the object allocates once and reuses. start
 * first joins an earlier thread, so neither the routine nor the stack is replaced while in use;
 * join then clears the routine, which releases what it captured.
 */
#include "small_thread.h"

#include <new>
#include <utility>

#include "held_paths.h"

namespace lindenmoor {

namespace {

// The thread sanitizer needs stacks far larger than these, of its own
// making: there the threads get the C library's.
#if defined(__SANITIZE_THREAD__)
constexpr bool kOwnStacks = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kOwnStacks = false;
#else
constexpr bool kOwnStacks = true;
#endif
#else
constexpr bool kOwnStacks = true;
#endif

}  // namespace

bool SmallThread::start(std::function<void()> routine) {
  join();
  routine_ = std::move(routine);
  if (kOwnStacks && stack_ == nullptr) stack_.reset(new (std::nothrow) char[kStackSize]);
  pthread_attr_t attributes;
  bool own = stack_ != nullptr && ::pthread_attr_init(&attributes) == 0;
  if (own && ::pthread_attr_setstack(&attributes, stack_.get(), kStackSize) != 0) {
    ::pthread_attr_destroy(&attributes);
    own = false;
  }
  // A new thread inherits the signal mask in force at pthread_create, so the guard must be alive
  // across that call; its destructor restores the caller's mask.
  HeldPathGuard signalsStayWithThisThread(HeldPathGuard::Threads::Started);
  started_ = ::pthread_create(&thread_, own ? &attributes : nullptr, run, this) == 0;
  if (own) ::pthread_attr_destroy(&attributes);
  return started_;
}

void SmallThread::join() {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  started_ = false;
  routine_ = nullptr;
}

void* SmallThread::run(void* self) {
  static_cast<SmallThread*>(self)->routine_();
  return nullptr;
}

}  // namespace lindenmoor
