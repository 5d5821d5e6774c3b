// Helpers of the host's tests.
#ifndef TAVRIN_SRC_TEST_UTIL_H_
#define TAVRIN_SRC_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tavrin/host.h"

namespace tavrin::testing_util {

// A lock namespace of this process and test alone, so that tests running in
// parallel never share a lock.
inline std::string TestNamespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("t").append(std::to_string(getpid())) + "." + info->test_suite_name() + "." +
         info->name();
}

// A host of its own lock namespace whose segments go with the test.
class HostTest : public ::testing::Test {
 protected:
  HostTest() : ns_(TestNamespace()), host_(HostOptions{ns_, 0}) {}
  ~HostTest() override { Host::RemoveLockNamespace(ns_); }

  std::string ns_;
  Host host_;
};

}  // namespace tavrin::testing_util

#endif  // TAVRIN_SRC_TEST_UTIL_H_
