/*
 * Checks that a Cleanup runs its callback once on scope end, return, throw, Invoke or move, and
 * not after Cancel.
 */
#include "core/cleanup.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace hv {
namespace {

TEST(Cleanup, RunsOnEveryWayOut) {
  std::vector<int> order;
  {
    Cleanup first([&] { order.push_back(1); });
    Cleanup second([&] { order.push_back(2); });
  }
  // Locals are destroyed in reverse order of construction, so the second guard runs first.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));

  int runs = 0;
  auto early = [&](bool leave) {
    Cleanup count([&] { ++runs; });
    if (leave) return 1;
    return 2;
  };
  EXPECT_EQ(early(true), 1);
  EXPECT_EQ(early(false), 2);
  EXPECT_EQ(runs, 2);

  EXPECT_THROW(
      {
        Cleanup count([&] { ++runs; });
        throw std::runtime_error("out");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 3);
}

TEST(Cleanup, CancelInvokeAndMove) {
  int runs = 0;
  {
    Cleanup c([&] { ++runs; });
    std::move(c).Cancel();
  }
  EXPECT_EQ(runs, 0);
  {
    Cleanup c([&] { ++runs; });
    std::move(c).Invoke();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup a([&] { ++runs; });
    Cleanup b(std::move(a));
  }
  // The move disarms `a`, so only the destructor of `b` runs the callback.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace hv
