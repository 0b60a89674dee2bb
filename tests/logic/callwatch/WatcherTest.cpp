// SPDX-License-Identifier: MIT
#include "logic/callwatch/Watcher.h"

#include <gtest/gtest.h>

#include "fakes/FakeMicrophoneClients.h"
#include "fakes/ManualQueue.h"
#include "services/events/JsonEncoder.h"

namespace tolvex::callwatch {
namespace {

using namespace std::chrono_literals;
using test::FakeMicrophoneClients;
using test::ManualQueue;
using Apps = std::vector<std::string>;
using Kind = FakeMicrophoneClients::Kind;

// Both ids differ from 0, which the tests pass to failWatch for watches that belong to no
// microphone.
constexpr MicrophoneId kMic = 1;
constexpr MicrophoneId kHeadsetMic = 2;

// Tests change the fake clients, send a notice or move the queue's clock, then compare what the
// watcher put into events, logs and exits. No real time passes, so the times in the tests are
// exact.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { clients.devices = {kMic}; }

  std::shared_ptr<Watcher> makeWatcher() {
    // The callbacks write into the fixture's vectors. An event that cannot be encoded is recorded
    // as a marker text, so it shows up as a mismatch, and an exit request is only noted, so the
    // test can go on.
    WatcherOutput output{
        [this](const Event& event) { events.push_back(encodeEvent(event).value_or("<unencodable>")); },
        [this](std::string_view text) { logs.emplace_back(text); },
        [this](int status) { exits.push_back(status); },
    };
    return std::make_shared<Watcher>(clients, queue, std::move(output));
  }

  // Starts a watcher and runs its start-up work.
  std::shared_ptr<Watcher> started() {
    // The caller must keep the returned pointer: the queue and the fake clients do not keep the
    // watcher alive. Start-up runs at time zero, so the first floor scan is due at exactly 30 s.
    auto watcher = makeWatcher();
    watcher->start();
    queue->runReady();
    return watcher;
  }

  // Runs one scan on the watcher's queue, as its timers and notices do.
  bool scanOnQueue(Watcher& watcher) {
    bool result = false;
    // scan() must run on the queue, so it is posted, not called directly. The references captured
    // here hold good because runReady() runs the task before this function returns.
    queue->post([&] { result = watcher.scan(); });
    queue->runReady();
    return result;
  }

  // Timers carry no name, so they are told apart by interval and leeway together.
  bool hasTimer(Duration interval, Duration leeway) {
    for (const auto& timer : queue->activeTimers()) {
      if (timer.interval == interval && timer.leeway == leeway) return true;
    }
    return false;
  }
  // These figures must match the watcher's own. If they drift apart, the checks that a timer is
  // off pass without proving anything.
  bool pollRunning() { return hasTimer(2s, 250ms); }
  bool floorRunning() { return hasTimer(30s, 5s); }

  FakeMicrophoneClients clients;
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::vector<std::string> events;
  std::vector<std::string> logs;
  std::vector<int> exits;
};

TEST_F(WatcherTest, StartDoesNothingUntilTheQueueRuns) {
  auto watcher = makeWatcher();
  watcher->start();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(clients.idReads(), 0);
  queue->runReady();
  // The first list is reported even when it is empty.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"mic","apps":[]})"}));
}

TEST_F(WatcherTest, StartUpReportsTheListAndSetsUpWatchesAndTheFloorTimer) {
  clients.ids = Apps{"org.example.Caller"};
  clients.devices = {kMic, kHeadsetMic};
  auto watcher = started();

  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"mic","apps":["org.example.Caller"]})"}));
  EXPECT_EQ(clients.watchCount(Kind::clients), 1);
  EXPECT_EQ(clients.watchCount(Kind::microphones), 1);
  EXPECT_EQ(clients.watchCount(Kind::running, kMic), 1);
  EXPECT_EQ(clients.watchCount(Kind::running, kHeadsetMic), 1);
  // One watch for the clients, one for the microphone list and one for each of the two
  // microphones; the total shows that nothing else is watched.
  EXPECT_EQ(clients.watches().size(), 4u);
  EXPECT_TRUE(floorRunning());
  EXPECT_TRUE(pollRunning()) << "an app is listed";
  EXPECT_EQ(queue->activeTimers().size(), 2u);
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(logs.empty());
  for (const auto& watch : clients.watches()) {
    EXPECT_EQ(watch.queue, queue) << "notices are delivered on the watcher's queue";
  }
}

// Only at start-up is an unreadable client list fatal. The watcher then asks to exit and leaves no
// watch or timer behind.
TEST_F(WatcherTest, UnreadableClientsAtStartUpSendTheErrorAndExitWithOne) {
  clients.ids = std::nullopt;
  auto watcher = started();

  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"event":"error","message":"This Mac cannot say which app is using the microphone."})"}));
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(clients.watches().empty());
  EXPECT_TRUE(queue->activeTimers().empty());
}

TEST_F(WatcherTest, FloorScanRunsEveryThirtySecondsAndReportsOnlyChanges) {
  auto watcher = started();
  const int afterStart = clients.idReads();

  // Stopping at 29 s and then adding 1 s pins the scan to the thirtieth second.
  queue->advance(29s);
  EXPECT_EQ(clients.idReads(), afterStart);
  queue->advance(1s);
  EXPECT_EQ(clients.idReads(), afterStart + 1);
  EXPECT_EQ(events.size(), 1u) << "same empty list: no event";

  // No app was listed, so no poll runs and the floor scan at 60 s is the one that finds these
  // apps. It also starts the poll.
  clients.ids = Apps{"org.b", "org.a"};
  queue->advance(30s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back(), R"({"event":"mic","apps":["org.a","org.b"]})");

  // Same apps, other order: same sorted list, no event (the poll scans meanwhile).
  clients.ids = Apps{"org.a", "org.b"};
  // The poll began at 60 s, so this step runs fifteen polls, from 62 s to 90 s, and the floor scan
  // at 90 s, all without an event.
  queue->advance(30s);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(WatcherTest, PollTimerRunsOnlyWhileTheMicrophoneIsInUse) {
  auto watcher = started();
  EXPECT_FALSE(pollRunning());

  clients.ids = Apps{"org.example.Caller"};
  clients.notify(Kind::clients);
  // A notice leads to a scan 150 ms later, and that scan starts the poll, so the first poll is due
  // at 2.15 s.
  queue->advance(150ms);
  EXPECT_TRUE(pollRunning());

  // The poll sees the app go: list empty, no watched microphone running: off.
  clients.ids = Apps{};
  const int before = clients.idReads();
  queue->advance(2s);
  EXPECT_EQ(clients.idReads(), before + 1);
  EXPECT_EQ(events.back(), R"({"event":"mic","apps":[]})");
  EXPECT_FALSE(pollRunning());

  // This ends at 12.15 s, well before the floor scan at 30 s, so any further read could only come
  // from a poll left running.
  queue->advance(10s);
  EXPECT_EQ(clients.idReads(), before + 1) << "no polling while idle";
}

TEST_F(WatcherTest, ARunningWatchedMicrophoneKeepsThePollTimerWithNoAppListed) {
  auto watcher = started();
  // Someone without an identifier records from the mic.
  clients.running = {kMic};
  clients.notify(Kind::running, kMic);
  queue->advance(150ms);
  EXPECT_TRUE(pollRunning());
  EXPECT_EQ(events.size(), 1u);

  queue->advance(2s);
  EXPECT_TRUE(pollRunning()) << "still running: the poll is left alone";
  EXPECT_EQ(queue->activeTimers().size(), 2u) << "floor + one poll timer, not a second poll";

  // The microphone goes idle (or away, or cannot be asked): not running.
  clients.running.clear();
  // The poll at 4.15 s cancels its own timer while it is firing. The queue has already re-armed
  // it, but drops that entry when it falls due.
  queue->advance(2s);
  EXPECT_FALSE(pollRunning());
}

TEST_F(WatcherTest, AtStartUpNoMicrophoneIsWatchedYetSoARunningMicStartsNoPoll) {
  clients.running = {kMic};
  auto watcher = started();
  EXPECT_FALSE(pollRunning());
  // The start-up scan comes before the microphones are watched, and only watched ones are asked
  // whether they are running.
  EXPECT_EQ(clients.runningReads(kMic), 0);

  queue->advance(30s);  // the next scan knows the microphone
  EXPECT_TRUE(pollRunning());
}

TEST_F(WatcherTest, AFailedReadAfterStartUpChangesNothing) {
  clients.ids = Apps{"org.example.Caller"};
  auto watcher = started();
  ASSERT_TRUE(pollRunning());

  clients.ids = std::nullopt;
  queue->advance(2s);
  // A failed scan reports false and leaves both the last sent list and the timers as they were.
  EXPECT_FALSE(scanOnQueue(*watcher));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(pollRunning()) << "the poll timer stays as it was";
  EXPECT_TRUE(exits.empty());

  // The last list sent is kept: the same list again sends nothing.
  clients.ids = Apps{"org.example.Caller"};
  // If the failure had cleared the stored list, this poll would send the same apps a second time.
  queue->advance(2s);
  EXPECT_EQ(events.size(), 1u);

  clients.ids = Apps{};
  queue->advance(2s);
  EXPECT_EQ(events.back(), R"({"event":"mic","apps":[]})");
  EXPECT_FALSE(pollRunning());
}

// Notices come at 0, 50, 50 and 100 ms, and the one scan at 150 ms. The delay counts from the
// first notice and later ones do not extend it; otherwise the scan would come at 250 ms.
TEST_F(WatcherTest, ABurstOfNoticesGivesOneScanAfterTheFirst) {
  auto watcher = started();
  const int before = clients.idReads();

  clients.notify(Kind::clients);
  queue->advance(50ms);
  EXPECT_TRUE(queue->hasPendingWork()) << "a scan is pending";
  clients.notify(Kind::clients);
  clients.notify(Kind::running, kMic);
  queue->advance(50ms);
  clients.notify(Kind::microphones);
  queue->advance(49ms);
  EXPECT_EQ(clients.idReads(), before) << "149 ms after the first notice";
  queue->advance(1ms);
  EXPECT_EQ(clients.idReads(), before + 1);
  EXPECT_FALSE(queue->hasPendingWork());

  // Long enough to show a second scan, had the notices at 50 or 100 ms queued their own.
  queue->advance(1s);
  EXPECT_EQ(clients.idReads(), before + 1);
}

TEST_F(WatcherTest, ANoticeDuringTheDelayedScanLeadsToOneMoreScan) {
  auto watcher = started();
  const int before = clients.idReads();

  // Without this guard each scan would send another notice and so cause the next scan, and the
  // count would never settle.
  bool fired = false;
  clients.onIdsRead = [&] {
    if (fired) return;
    fired = true;
    clients.notify(Kind::clients);  // arrives while the scan runs
  };
  clients.notify(Kind::clients);
  queue->advance(150ms);
  EXPECT_EQ(clients.idReads(), before + 1);
  EXPECT_TRUE(queue->hasPendingWork()) << "the flag was cleared before the scan began";
  // The notice arrived at 150 ms, during the first scan, so the second scan is due at 300 ms.
  queue->advance(149ms);
  EXPECT_EQ(clients.idReads(), before + 1);
  queue->advance(1ms);
  EXPECT_EQ(clients.idReads(), before + 2);
  queue->advance(1s);
  EXPECT_EQ(clients.idReads(), before + 2);
}

TEST_F(WatcherTest, AMicrophoneListChangeWatchesOnlyNewMicrophonesThenScans) {
  auto watcher = started();
  const int before = clients.idReads();

  clients.devices = {kMic, kHeadsetMic};
  clients.notify(Kind::microphones);
  // Runs the notice itself but not the scan it queued for 150 ms later, which separates the two
  // steps.
  queue->runReady();
  // Watched at once, before the scan.
  EXPECT_EQ(clients.watchCount(Kind::running, kHeadsetMic), 1);
  EXPECT_EQ(clients.watchCount(Kind::running, kMic), 1) << "never twice";
  EXPECT_EQ(clients.idReads(), before);
  queue->advance(150ms);
  EXPECT_EQ(clients.idReads(), before + 1);

  // A microphone that went away stays watched (its running state is still
  // asked for); a client change watches nothing new.
  clients.devices = {};
  clients.notify(Kind::microphones);
  clients.notify(Kind::clients);
  queue->advance(150ms);
  EXPECT_EQ(clients.watches().size(), 4u);
  // Two scans have run since the microphones were watched, and each asked every watched microphone
  // once. The two notices above shared one scan, and the empty device list did not stop the
  // asking.
  EXPECT_EQ(clients.runningReads(kMic), 2);
  EXPECT_EQ(clients.runningReads(kHeadsetMic), 2);
  clients.devices = {kHeadsetMic, kMic};
  clients.notify(Kind::microphones);
  queue->advance(150ms);
  EXPECT_EQ(clients.watches().size(), 4u) << "coming back is not new";
}

// The number in quotes is the property's selector in decimal and the one in brackets is the status
// given to failWatch. The clients' watch is tried before the microphones', which fixes the order
// of the lines.
TEST_F(WatcherTest, AFailedWatchIsLoggedOnceAndTheWatcherGoesOn) {
  clients.failWatch(Kind::clients, 0, -50);
  clients.failWatch(Kind::running, kMic, 5);
  auto watcher = started();

  EXPECT_EQ(logs, (std::vector<std::string>{
                      "could not listen for '1886548771' (-50); the 30 s rescan covers it",
                      "could not listen for '1735356005' (5); the 30 s rescan covers it",
                  }));
  EXPECT_EQ(clients.watchCount(Kind::microphones), 1);
  EXPECT_TRUE(floorRunning());

  // This notice goes through the microphone list again, so a retry of the failed watch would add a
  // third line.
  clients.notify(Kind::microphones);
  queue->advance(150ms);
  EXPECT_EQ(logs.size(), 2u) << "no retry: the failed microphone counts as watched";

  clients.ids = Apps{"org.example.Caller"};
  queue->advance(30s);
  EXPECT_EQ(events.back(), R"({"event":"mic","apps":["org.example.Caller"]})") << "the floor scan covers it";
}

TEST_F(WatcherTest, AFailedMicrophoneListWatchIsLoggedWithItsNumber) {
  clients.failWatch(Kind::microphones, 0, 7);
  auto watcher = started();
  EXPECT_EQ(logs, std::vector<std::string>{"could not listen for '1684370979' (7); the 30 s rescan covers it"});
  EXPECT_EQ(clients.watchCount(Kind::running, kMic), 1) << "the microphones are still watched";
}

TEST_F(WatcherTest, CallbacksDoNothingOnceTheWatcherIsGone) {
  auto watcher = started();
  clients.ids = Apps{"org.example.Caller"};
  clients.notify(Kind::clients);
  // Runs the notice, which leaves its delayed scan pending, so the watcher is dropped while work
  // for it is still queued.
  queue->runReady();
  ASSERT_TRUE(queue->hasPendingWork()) << "a scan is pending";
  const int before = clients.idReads();

  std::weak_ptr<Watcher> weak = watcher;
  watcher.reset();
  // This was the only strong pointer. A callback or queued task that captured a shared one would
  // keep the watcher alive and fail here.
  EXPECT_TRUE(weak.expired()) << "nothing handed out holds the watcher strongly";
  clients.notify(Kind::clients);
  // Covers the pending scan at 150 ms as well as the floor firings at 30 s and 60 s.
  queue->advance(60s);
  EXPECT_EQ(clients.idReads(), before);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(WatcherTest, ItsWorkOffTheQueueIsCaught) {
#ifndef TOLVEX_THREAD_CHECKS
  // Ends the test at this point, because without the checks the calls below would not stop the
  // process.
  GTEST_SKIP() << "thread checks are compiled out of Release builds";
#endif
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto watcher = started();
  // Called outside advance(), so the queue's isCurrent() is false and the thread check stops the
  // process. EXPECT_DEATH makes the call in a child process, so the watcher here is still usable
  // for the second check.
  EXPECT_DEATH(watcher->scan(), "thread rule broken: scan ran off its queue");
  EXPECT_DEATH(watcher->queueScan(), "queueScan ran off its queue");
}

}  // namespace
}  // namespace tolvex::callwatch
