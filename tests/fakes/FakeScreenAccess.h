// SPDX-License-Identifier: MIT
#pragma once
// Screen access whose answers the test sets: preflight answers are taken from
// a script in order (the last one repeats), so "denied before the request,
// granted after" can be played.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/ScreenAccess.h"

namespace tolvex::test {

class FakeScreenAccess final : public ScreenAccess {
 public:
  explicit FakeScreenAccess(std::vector<bool> preflightAnswers) : answers_(std::move(preflightAnswers)) {}

  bool preflight() override {
    std::lock_guard lock(mutex_);
    const bool answer = answers_.empty() ? false : answers_[std::min(preflights_, answers_.size() - 1)];
    ++preflights_;
    return answer;
  }
  bool request() override {
    requests_.fetch_add(1);
    return false;
  }

  std::size_t preflights() const {
    std::lock_guard lock(mutex_);
    return preflights_;
  }
  int requests() const { return requests_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> answers_;
  std::size_t preflights_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace tolvex::test
