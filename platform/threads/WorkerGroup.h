// A few helper threads that share one piece of work for as long as it takes: each runs
// work(index) once, and the group is joined before the work's data goes away. The helpers run
// at the scheduling priority of the thread that started them (nice value and idle class), so
// work split off a low-priority task stays low-priority.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kw::plat {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  // Joins the threads still running.
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts count threads running work(0) ... work(count - 1); once per group, or again after
  // Join. The number that started: fewer when the system had no more threads to give (the
  // work must then get by with those).
  int Start(int count, std::function<void(int index)> work);
  // Waits for every thread; then rethrows the first exception that left a work call.
  void Join();

 private:
  std::function<void(int)> work_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::exception_ptr failure_;
};

// The processors this process may run on (its affinity mask), at least 1.
int UsableProcessorCount();

}  // namespace kw::plat
