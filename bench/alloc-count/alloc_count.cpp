// Counts the heap allocations of a process it is preloaded into
// (LD_PRELOAD), for the benchmark: every operator new, and a background
// thread writes the running total to $HP_ALLOC_COUNT_DIR/<pid> ten times a
// second. Each thread counts in a slot of its own, so counting adds no
// shared writes to the measured calls.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {

struct alignas(64) slot {
  std::atomic<uint64_t> count{0};  // written by its thread only
};
constexpr size_t kSlots = 1024;  // threads past this share slots (atomically)
std::array<slot, kSlots> slots;
std::atomic<size_t> nextSlot{0};

void count() {
  thread_local slot& mine = slots[nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  mine.count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t total() {
  uint64_t sum = 0;
  for (const slot& s : slots) sum += s.count.load(std::memory_order_relaxed);
  return sum;
}

void* allocate(size_t size) {
  count();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(size_t size, std::align_val_t align) {
  count();
  const size_t a = static_cast<size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

// Starts the writer once the process is up; nothing when the directory is not set.
struct writer {
  writer() {
    const char* dir = std::getenv("HP_ALLOC_COUNT_DIR");
    if (!dir) return;
    std::string path = std::string(dir) + "/" + std::to_string(::getpid());
    std::thread([path] {
      const std::string tmp = path + ".tmp";
      for (;;) {
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
          std::fprintf(f, "%llu\n", static_cast<unsigned long long>(total()));
          std::fclose(f);
          std::rename(tmp.c_str(), path.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  }
} startWriter;

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  count();
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  count();
  return std::malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
