/*
 * Runs one shared callable on several threads at once and keeps the first exception that escapes
 * it, under a lock, for Join to rethrow; the destructor joins without reporting it.
 */
#include "platform/threads/WorkerGroup.h"

#include <sched.h>

#include <system_error>
#include <utility>

namespace kw::plat {

WorkerGroup::~WorkerGroup() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

int WorkerGroup::Start(int count, std::function<void(int index)> work) {
  work_ = std::move(work);
  for (int i = 0; i < count; ++i) {
    try {
      // A new thread inherits its creator's nice value and scheduling class on Linux.
      threads_.emplace_back([this, i] {
        // An exception leaving a thread's function would terminate the process.
        try {
          work_(i);
        } catch (...) {
          std::lock_guard<std::mutex> guard(lock_);
          if (!failure_) failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  return static_cast<int>(threads_.size());
}

void WorkerGroup::Join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Start returns this list's size, so a reused group must begin empty.
  threads_.clear();
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::swap(failure, failure_);
  }
  if (failure) std::rethrow_exception(failure);
}

int UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is larger than cpu_set_t (1024 processors); the count below then
  // serves.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace kw::plat
