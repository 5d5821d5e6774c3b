// Facts about the system and its error numbers.
#ifndef VELK_PLATFORM_SYSTEM_H_
#define VELK_PLATFORM_SYSTEM_H_

#include <atomic>
#include <cstdint>

namespace velk::platform {

// The system's page size in bytes.
uint32_t PageSize();

// Asks the system for its version (uname); false, with LastError(), when it
// cannot tell. The module runs on no system that needs pages cleared for it.
bool QuerySystemVersion(char* release, uint32_t size);

// The error number of the last failed platform call of this thread (errno),
// as the module traces it.
uint32_t LastError();
void SetLastError(uint32_t error);

// A piece of work run beside the caller, on a thread that takes no signal
// (those meant for the caller stay with it). The work must touch nothing a
// fault guard protects: a fault there could not be caught, and it must not
// count on the thread's own state from earlier work (threads are kept for
// the next work a while; helper.cpp). False, *out null and the work not run
// when no thread can be had. JoinHelper waits for the work and gives the
// thread back; null is allowed and does nothing.
struct Helper;
bool StartHelper(void (*work)(void*), void* argument, Helper** out);
void JoinHelper(Helper* helper);

// Lets the helper finish its work on its own: the caller goes on without
// waiting, so from then on the work must touch nothing of the caller's. The
// thread goes back by itself when the work is done; the module waits for it
// before it is unloaded, and so does a fork. Null is allowed and does
// nothing.
void ReleaseHelper(Helper* helper);

// Whether this process may run on more than one CPU: on one, a thread that
// waits awake only keeps the one it waits for from running. Asked once.
bool SeveralCpus();

// A count one helper raises and another thread waits on: what the raiser
// wrote before Publish is seen by whoever Await returns the new count to.
class Progress {
 public:
  void Publish(uint32_t count) {
    count_.store(count, std::memory_order_release);
    count_.notify_all();
  }
  // The count once it is no longer `seen`.
  uint32_t Await(uint32_t seen) const {
    uint32_t now;
    while ((now = count_.load(std::memory_order_acquire)) == seen)
      count_.wait(seen, std::memory_order_acquire);
    return now;
  }
  // The same for a count due within microseconds: the thread keeps its
  // processor meanwhile, for a thread put to sleep takes far longer to be
  // woken. After a while, and at once on a single CPU, it sleeps all the
  // same.
  uint32_t Spin(uint32_t seen) const {
    const uint32_t spins = SeveralCpus() ? kSpins : 0;
    for (uint32_t i = 0; i < spins; ++i) {
      const uint32_t now = count_.load(std::memory_order_acquire);
      if (now != seen) return now;
      Relax();
    }
    return Await(seen);
  }

 private:
  static constexpr uint32_t kSpins = 1u << 18;
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<uint32_t> count_{0};
};

}  // namespace velk::platform

#endif  // VELK_PLATFORM_SYSTEM_H_
