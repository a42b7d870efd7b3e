/*
 * Checks when a worker pool starts threads, which thread runs a job and what Stop does with queued
 * work. Jobs record their order or thread in locals that the test body reads after Stop, or after
 * Submit once the pool has stopped. A gate holds both threads of the larger pool so that its queue
 * can be observed.
 */
#include "core/runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace keyferry::runtime {
namespace {

TEST(WorkerPool, ThreadsStartOnDemandUpToTheSizeAndEveryJobRuns) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.threads(), 0u);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> ids;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i) {
    // Each job keeps its thread until the gate opens, so the two must land on different threads.
    pool.Submit([&, gate] {
      ++blocked;
      gate.wait();
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    });
  }
  for (int i = 0; i < 20; ++i) {
    pool.Submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  while (blocked < 2) std::this_thread::sleep_for(1ms);
  // Both threads are held: nothing queued has run, no third thread came.
  EXPECT_EQ(pool.threads(), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  release.set_value();
  pool.Stop();  // runs what is queued
  EXPECT_EQ(ids.size(), 2u);
  ASSERT_EQ(order.size(), 20u);
  // Two threads may take the lock in either order, so only completeness is checked: 0 to 19, once
  // each.
  std::sort(order.begin(), order.end());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, OneThreadRunsJobsInSubmissionOrder) {
  WorkerPool pool(1);
  std::vector<int> order;  // written by the pool's one thread only
  for (int i = 0; i < 50; ++i) pool.Submit([&, i] { order.push_back(i); });
  pool.Stop();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, AJobSubmittedAfterStopRunsOnTheCaller) {
  WorkerPool pool(1);
  pool.Stop();
  std::thread::id ran_on;
  // Read without a lock or wait, since the job has to finish inside Submit.
  pool.Submit([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace keyferry::runtime
