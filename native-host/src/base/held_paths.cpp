#include "held_paths.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lindenmoor {

namespace {

// Blocked by HeldPathGuard; the crash signals cannot be.
constexpr int kStoppingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT};

// The list: blocks of places, each place the held path (a copy of its own)
// or null. Blocks are added, never taken away, so a handler on any thread
// walks a list that is whole at every moment. Whoever takes a path out of
// its place (the handler, or forgetPath) is the only one that uses it.
constexpr size_t kPlacesPerBlock = 64;
struct HeldBlock {
  std::atomic<char*> paths[kPlacesPerBlock] = {};
  std::atomic<HeldBlock*> next{nullptr};
};
// The first block lives as long as the process, so that a handler can reach
// the list; most pages need no other.
HeldBlock firstBlock;
// No place below this one is free (the list's one writer is the host's
// thread: only it holds files).
size_t lowestFree = 0;
std::atomic<bool> handlersInstalled{false};

// Mapped files being read, and the reads that found theirs cut short.
constexpr size_t kWatchedMappings = 4;
struct WatchedMapping {
  std::atomic<const char*> start{nullptr};
  std::atomic<size_t> size{0};
};
WatchedMapping watched[kWatchedMappings];
std::atomic<size_t> cutReads{0};
uintptr_t pageSize = 4096;  // the system's, read as the handlers are installed

// What each signal did before the handler came: what it does once the
// handler has removed the held files.
struct sigaction previousActions[NSIG];

sigset_t stoppingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStoppingSignals) sigaddset(&set, sig);
  return set;
}

HeldBlock* blockAt(size_t block, bool grow) {
  HeldBlock* at = &firstBlock;
  for (size_t i = 0; i < block; ++i) {
    HeldBlock* next = at->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      if (!grow) return nullptr;
      next = new (std::nothrow) HeldBlock;
      if (next == nullptr) return nullptr;
      at->next.store(next, std::memory_order_release);
    }
    at = next;
  }
  return at;
}

// A SIGBUS inside a watched mapping: the page that is gone becomes a page of
// zeros, so that the read goes on (and is then failed by its reader).
bool coverCutPage(const siginfo_t* info) {
  const char* address = static_cast<const char*>(info->si_addr);
  for (WatchedMapping& mapping : watched) {
    const char* start = mapping.start.load();
    if (start == nullptr || address < start || address >= start + mapping.size.load()) continue;
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(pageSize - 1));
    void* covered = ::mmap(page, pageSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (covered == MAP_FAILED) return false;
    cutReads.fetch_add(1);
    return true;
  }
  return false;
}

// Runs on every signal handled: only async-signal-safe calls.
void removeHeldPaths(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  if (sig == SIGBUS && info != nullptr && info->si_code > 0 && coverCutPage(info)) {
    errno = savedErrno;
    return;
  }
  // A signal sent to the process reaches any thread that does not block
  // it, and the host's thread may be taking a file and its place on the list
  // together right then, with the signal blocked: sent on to that thread, it
  // is handled once the file is on the list (or gone). The host's thread is
  // the process's first, numbered as the process is.
  const pid_t host = ::getpid();
  if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE) &&
      static_cast<pid_t>(::syscall(SYS_gettid)) != host) {
    ::syscall(SYS_tgkill, host, host, sig);
    errno = savedErrno;
    return;
  }
  for (HeldBlock* block = &firstBlock; block != nullptr;
       block = block->next.load(std::memory_order_acquire)) {
    for (std::atomic<char*>& place : block->paths) {
      char* path = place.exchange(nullptr);
      if (path != nullptr) ::unlink(path);  // not freed: the process ends
    }
  }
  // The signal then does what it did before, as if no handler had been
  // there: its default action, or a sanitizer's report. A fault of the
  // system's own comes back as the instruction runs again; any other is
  // raised anew, and delivered once the handler returns.
  ::sigaction(sig, &previousActions[sig], nullptr);
  if (info == nullptr || info->si_code <= 0 || (sig != SIGSEGV && sig != SIGBUS)) ::raise(sig);
  errno = savedErrno;
}

// A signal that the host's parent made ignored stays ignored.
void installHandlers() {
  if (handlersInstalled.exchange(true)) return;
  pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = removeHeldPaths;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  auto install = [&action](int sig) {
    struct sigaction& current = previousActions[sig];
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    ::sigaction(sig, &action, nullptr);
  };
  for (int sig : kStoppingSignals) install(sig);
  for (int sig : kCrashSignals) install(sig);
}

}  // namespace

HeldPathGuard::HeldPathGuard(Threads threads) {
  sigset_t blocked = stoppingSignals();
  if (threads == Threads::None) {
    for (int sig : kCrashSignals) sigaddset(&blocked, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

HeldPathGuard::~HeldPathGuard() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int holdPath(const std::string& path) {
  installHandlers();
  if (path.empty()) return -1;
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy == nullptr) return -1;
  std::memcpy(copy, path.c_str(), path.size() + 1);
  for (size_t place = lowestFree;; ++place) {
    HeldBlock* block = blockAt(place / kPlacesPerBlock, true);
    if (block == nullptr) break;
    std::atomic<char*>& slot = block->paths[place % kPlacesPerBlock];
    if (slot.load() != nullptr) continue;
    slot.store(copy);
    lowestFree = place + 1;
    return static_cast<int>(place);
  }
  std::free(copy);
  return -1;
}

void forgetPath(int place) {
  if (place < 0) return;
  size_t at = static_cast<size_t>(place);
  HeldBlock* block = blockAt(at / kPlacesPerBlock, false);
  if (block == nullptr) return;
  std::free(block->paths[at % kPlacesPerBlock].exchange(nullptr));
  lowestFree = std::min(lowestFree, at);
}

int watchMapping(const void* start, size_t size) {
  installHandlers();
  for (size_t i = 0; i < kWatchedMappings; ++i) {
    if (watched[i].start.load() != nullptr) continue;
    watched[i].size.store(size);
    watched[i].start.store(static_cast<const char*>(start));
    return static_cast<int>(i);
  }
  return -1;
}

void unwatchMapping(int place) {
  if (place < 0 || place >= static_cast<int>(kWatchedMappings)) return;
  watched[place].start.store(nullptr);
}

size_t cutMappingReads() { return cutReads.load(); }

}  // namespace lindenmoor
