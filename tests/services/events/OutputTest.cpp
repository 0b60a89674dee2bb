// SPDX-License-Identifier: MIT
#include "services/events/Output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/EventPipe.h"

namespace tolvex {
namespace {

TEST(Output, ConcurrentEmittersNeverMixLines) {
  test::EventPipe events;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Longer than PIPE_BUF: the kernel may split such a write, so only the lock keeps lines whole.
  const std::string padding(20000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kPerThread; ++i) {
        emit(Event("level").with("thread", t).with("i", i).with("pad", padding));
      }
    });
  }
  std::set<std::pair<int, int>> seen;
  std::vector<int> nextOf(kThreads, 0);
  // Every line is read even after a bad one, so no writer stays blocked on a
  // full pipe and the threads can be joined.
  int mixed = 0;
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    const auto line = events.readLine();
    if (!line) {
      ADD_FAILURE() << "no line after " << n << " lines";
      break;
    }
    const auto json = nlohmann::json::parse(*line, nullptr, false);
    if (!json.is_object() || json.size() != 4 || json["pad"] != padding) {
      if (++mixed == 1) ADD_FAILURE() << "mixed line: " << line->substr(0, 200);
      continue;
    }
    const int t = json["thread"].get<int>();
    const int i = json["i"].get<int>();
    // Each thread's lines come out in the order it emitted them.
    EXPECT_EQ(i, nextOf[t]);
    nextOf[t] = i + 1;
    seen.emplace(t, i);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kPerThread));
  EXPECT_EQ(events.drain(), "");
}

TEST(Output, FailSendsTheErrorEventAndNothingElse) {
  test::EventPipe events;
  fail("protocol", "Unknown command: ");
  fail("merge", "a \"quoted\"\nmessage at /tmp/x.wav");
  EXPECT_EQ(events.readLine(), R"({"event":"error","source":"protocol","message":"Unknown command: "})");
  EXPECT_EQ(events.readLine(),
            R"({"event":"error","source":"merge","message":"a \"quoted\"\nmessage at \/tmp\/x.wav"})");
  EXPECT_EQ(events.drain(), "");
}

TEST(Output, UnencodableEventIsDroppedAndLaterOnesStillGo) {
  test::EventPipe events;
  emit(Event("error").with("message", std::string("bad \xff bytes")));
  emit(Event("ready"));
  EXPECT_EQ(events.readLine(), R"({"event":"ready"})");
  EXPECT_EQ(events.drain(), "");
}

}  // namespace
}  // namespace tolvex
