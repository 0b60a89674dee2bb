// SPDX-License-Identifier: MIT
#include "logic/capture/LevelMeter.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

TEST(LevelMeter, TakesTheLoudestSinceTheLastTakeOrNothing) {
  LevelMeter meter;
  EXPECT_EQ(meter.take(), std::nullopt);
  for (float level : {0.2f, 0.7f, std::numeric_limits<float>::quiet_NaN(), 0.4f}) meter.offer(level);
  EXPECT_EQ(meter.take(), 0.7f);
  EXPECT_EQ(meter.take(), std::nullopt);  // nothing offered since: a stale value never comes back
  meter.offer(0.0f);
  EXPECT_EQ(meter.take(), 0.0f);  // silence heard is not "nothing heard"
  meter.offer(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(meter.take(), 0.0f);
}

TEST(LevelMeter, NoOfferIsLostBetweenThreads) {
  // Two writers offer rising levels while the ticker takes: every level ends
  // up in some take, so the loudest of all takes is the loudest offered.
  LevelMeter meter;
  constexpr int kOffers = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&meter, w] {
      for (int i = 1; i <= kOffers; ++i) meter.offer(static_cast<float>(2 * i + w));
    });
  std::vector<std::optional<float>> takes;
  for (int i = 0; i < 1000; ++i) takes.push_back(meter.take());
  for (auto& writer : writers) writer.join();
  takes.push_back(meter.take());
  float loudest = 0.0f;
  for (const auto& value : takes)
    if (value) loudest = std::max(loudest, *value);
  EXPECT_EQ(loudest, static_cast<float>(2 * kOffers + 1));
}

}  // namespace
}  // namespace tolvex
