// SPDX-License-Identifier: MIT
#include "support/CaptureStreamCalls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "logic/capture/SystemAudioTap.h"

namespace tolvex::test {

// Turns the stream's callback-style start and stop into blocking calls that return the reported
// error, if there is one, and passes on the stream settings of SystemAudioTap.
StreamConfiguration systemAudioSettings() { return SystemAudioTap::streamConfiguration(); }

namespace {

template <typename Call>
std::optional<ServiceError> callAndWait(Call call) {
  std::promise<std::optional<ServiceError>> done;
  call([&](const std::optional<ServiceError>& error) { done.set_value(error); });
  // The completion writes to a promise on this stack frame. A missed 30 s limit is only recorded
  // as a failure; get() then goes on waiting, so the frame outlives the callback.
  auto result = done.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return result.get();
}

}  // namespace

std::optional<ServiceError> startAndWait(CaptureStream& stream) {
  return callAndWait([&](auto completion) { stream.startCapture(completion); });
}

std::optional<ServiceError> stopAndWait(CaptureStream& stream) {
  return callAndWait([&](auto completion) { stream.stopCapture(completion); });
}

}  // namespace tolvex::test
