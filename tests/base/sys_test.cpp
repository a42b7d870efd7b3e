#include "base/sys.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace keyferry {
namespace {

// The count follows the affinity of the caller, as taskset or systemd's
// CPUAffinity= set it, not the machine's processors.
TEST(UsableProcessors, FollowsTheCPUAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableProcessors(), static_cast<size_t>(CPU_COUNT(&all)));

  size_t pinned = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    pinned = UsableProcessors();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace keyferry
