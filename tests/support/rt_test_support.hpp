#pragma once

#include <gtest/gtest.h>

#include "rt/runtime.hpp"

namespace vessiq::rt {

// A runtime of four threads for each test; `run` blocks the test's thread on a task.
class RtTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  Executor executor() { return runtime_.executor(); }

  Runtime runtime_{4};
};

}  // namespace vessiq::rt
