#include "logic/callwatch/Watcher.h"

#include <gtest/gtest.h>

#include "fakes/FakeObjectModel.h"
#include "fakes/ManualQueue.h"
#include "logic/callwatch/AudioObjectQueries.h"
#include "logic/callwatch/AudioProperties.h"
#include "services/events/JsonEncoder.h"

namespace tolvex::callwatch {
namespace {

using test::FakeObjectModel;
using test::ManualQueue;
using Apps = std::vector<std::string>;

constexpr AudioObjectID kSystem = 1;
constexpr AudioObjectID kMic = 0x20000001;
constexpr AudioObjectID kHeadsetMic = 0x20000002;
constexpr AudioObjectID kSpeakers = 0x30000001;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    systemObject = kSystem;
    model.setProcessList(kSystem, {});
    model.setDeviceList(kSystem, {kMic, kSpeakers});
    model.setDevice(kMic, 4, 0);
    model.setDevice(kSpeakers, 0, 0);
    model.set(kSpeakers, streamsSelector, outputScope, FakeObjectModel::SizeOnly{4});
  }

  std::shared_ptr<Watcher> makeWatcher() {
    WatcherOutput output{
        [this](const Event& event) { events.push_back(encodeEvent(event).value_or("<unencodable>")); },
        [this](std::string_view text) { logs.emplace_back(text); },
        [this](int status) { exits.push_back(status); },
    };
    return std::make_shared<Watcher>(model, queue, std::move(output));
  }

  // Starts a watcher and runs its start-up work.
  std::shared_ptr<Watcher> started() {
    auto watcher = makeWatcher();
    watcher->start();
    queue->runReady();
    return watcher;
  }

  void setApps(const std::vector<std::pair<AudioObjectID, std::string>>& processes) {
    std::vector<AudioObjectID> ids;
    for (const auto& [id, app] : processes) {
      ids.push_back(id);
      model.setProcess(id, 1, app);
    }
    model.setProcessList(kSystem, ids);
  }

  int processListReads() { return model.readCount(kSystem, processObjectListSelector, globalScope); }

  bool hasTimer(Duration interval, Duration leeway) {
    for (const auto& timer : queue->activeTimers()) {
      if (timer.interval == interval && timer.leeway == leeway) return true;
    }
    return false;
  }

  FakeObjectModel model;
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::vector<std::string> events;
  std::vector<std::string> logs;
  std::vector<int> exits;
};

TEST_F(WatcherTest, StartDoesNothingUntilTheQueueRuns) {
  auto watcher = makeWatcher();
  watcher->start();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(processListReads(), 0);
  queue->runReady();
  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"mic","apps":[]})"}));
}

TEST_F(WatcherTest, StartUpReportsTheListAndSetsUpListenersAndTheFloorTimer) {
  setApps({{10, "org.example.Caller"}});
  auto watcher = started();

  EXPECT_EQ(events, (std::vector<std::string>{R"({"event":"mic","apps":["org.example.Caller"]})"}));
  EXPECT_EQ(model.listenerCount(kSystem, processObjectListSelector), 1);
  EXPECT_EQ(model.listenerCount(kSystem, devicesSelector), 1);
  EXPECT_EQ(model.listenerCount(kMic, deviceIsRunningSomewhereSelector), 1);
  EXPECT_EQ(model.listenerCount(kSpeakers, deviceIsRunningSomewhereSelector), 0) << "output-only device";
  EXPECT_EQ(watcher->watchedDevices(), (std::set<AudioObjectID>{kMic}));
  EXPECT_TRUE(watcher->floorRunning());
  EXPECT_TRUE(hasTimer(30s, 5s));
  EXPECT_TRUE(watcher->pollRunning()) << "an app is listed";
  EXPECT_TRUE(hasTimer(2s, 250ms));
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(logs.empty());
  for (const auto& registration : model.registrations()) {
    EXPECT_EQ(registration.address.scope, globalScope);
    EXPECT_EQ(registration.address.element, 0u);
    EXPECT_EQ(registration.queue, queue) << "listeners are delivered on the watcher's queue";
  }
}

TEST_F(WatcherTest, UnreadableProcessListAtStartUpSendsTheErrorAndExitsWithOne) {
  model.find(kSystem, processObjectListSelector, globalScope)->readStatus = audio_status::unknownProperty;
  auto watcher = started();

  EXPECT_EQ(events,
            (std::vector<std::string>{R"({"event":"error","message":"This Mac cannot say which app is using the microphone."})"}));
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(model.registrations().empty());
  EXPECT_FALSE(watcher->floorRunning());
  EXPECT_TRUE(queue->activeTimers().empty());
}

TEST_F(WatcherTest, FloorScanRunsEveryThirtySecondsAndReportsOnlyChanges) {
  auto watcher = started();
  const int afterStart = processListReads();

  queue->advance(29s);
  EXPECT_EQ(processListReads(), afterStart);
  queue->advance(1s);
  EXPECT_EQ(processListReads(), afterStart + 1);
  EXPECT_EQ(events.size(), 1u) << "same empty list: no event";

  setApps({{10, "org.b"}, {11, "org.a"}});
  queue->advance(30s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back(), R"({"event":"mic","apps":["org.a","org.b"]})");

  // Same apps, other process order: same sorted list, no event (the poll scans meanwhile).
  setApps({{12, "org.b"}, {13, "org.a"}});
  queue->advance(30s);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(WatcherTest, PollTimerRunsOnlyWhileTheMicrophoneIsInUse) {
  auto watcher = started();
  EXPECT_FALSE(watcher->pollRunning());

  setApps({{10, "org.example.Caller"}});
  model.notify(kSystem, processObjectListSelector);
  queue->advance(150ms);
  EXPECT_TRUE(watcher->pollRunning());
  EXPECT_TRUE(hasTimer(2s, 250ms));

  // The poll sees the app go: list empty, no watched device running: off.
  setApps({});
  const int before = processListReads();
  queue->advance(2s);
  EXPECT_EQ(processListReads(), before + 1);
  EXPECT_EQ(events.back(), R"({"event":"mic","apps":[]})");
  EXPECT_FALSE(watcher->pollRunning());
  EXPECT_FALSE(hasTimer(2s, 250ms));

  queue->advance(10s);
  EXPECT_EQ(processListReads(), before + 1) << "no polling while idle";
}

TEST_F(WatcherTest, ARunningWatchedDeviceKeepsThePollTimerWithNoAppListed) {
  auto watcher = started();
  // Someone without an identifier records from the mic.
  model.setDevice(kMic, 4, 1);
  model.notify(kMic, deviceIsRunningSomewhereSelector);
  queue->advance(150ms);
  EXPECT_TRUE(watcher->pollRunning());
  EXPECT_EQ(events.size(), 1u);

  queue->advance(2s);
  EXPECT_TRUE(watcher->pollRunning()) << "still running: the poll is left alone";
  EXPECT_EQ(queue->activeTimers().size(), 2u) << "floor + one poll timer, not a second poll";

  // The flag becomes unreadable: counts as not running.
  model.find(kMic, deviceIsRunningSomewhereSelector, globalScope)->readStatus = audio_status::badObject;
  queue->advance(2s);
  EXPECT_FALSE(watcher->pollRunning());
}

TEST_F(WatcherTest, AtStartUpNoDeviceIsWatchedYetSoARunningMicStartsNoPoll) {
  model.setDevice(kMic, 4, 1);
  auto watcher = started();
  EXPECT_FALSE(watcher->pollRunning());
  EXPECT_EQ(model.readCount(kMic, deviceIsRunningSomewhereSelector, globalScope), 0);

  queue->advance(30s);  // the next scan knows the device
  EXPECT_TRUE(watcher->pollRunning());
}

TEST_F(WatcherTest, AFailedReadAfterStartUpChangesNothing) {
  setApps({{10, "org.example.Caller"}});
  auto watcher = started();
  ASSERT_TRUE(watcher->pollRunning());

  auto& list = *model.find(kSystem, processObjectListSelector, globalScope);
  list.readStatus = audio_status::notRunning;
  list.value = std::vector<AudioObjectID>{};
  queue->advance(2s);
  EXPECT_FALSE(watcher->scan());
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(watcher->pollRunning()) << "the poll timer stays as it was";
  EXPECT_EQ(watcher->last(), Apps{"org.example.Caller"});
  EXPECT_TRUE(exits.empty());

  list.readStatus = audio_status::ok;
  queue->advance(2s);
  EXPECT_EQ(events.back(), R"({"event":"mic","apps":[]})");
  EXPECT_FALSE(watcher->pollRunning());
}

TEST_F(WatcherTest, ABurstOfNotificationsGivesOneScanAfterTheFirst) {
  auto watcher = started();
  const int before = processListReads();

  model.notify(kSystem, processObjectListSelector);
  queue->advance(50ms);
  EXPECT_TRUE(watcher->scanQueued());
  model.notify(kSystem, processObjectListSelector);
  model.notify(kMic, deviceIsRunningSomewhereSelector);
  queue->advance(50ms);
  model.notify(kSystem, devicesSelector);
  queue->advance(49ms);
  EXPECT_EQ(processListReads(), before) << "149 ms after the first notification";
  queue->advance(1ms);
  EXPECT_EQ(processListReads(), before + 1);
  EXPECT_FALSE(watcher->scanQueued());

  queue->advance(1s);
  EXPECT_EQ(processListReads(), before + 1);
}

TEST_F(WatcherTest, ANotificationDuringTheDelayedScanLeadsToOneMoreScan) {
  auto watcher = started();
  const int before = processListReads();

  bool fired = false;
  model.find(kSystem, processObjectListSelector, globalScope)->onRead = [&] {
    if (fired) return;
    fired = true;
    model.notify(kSystem, processObjectListSelector);  // arrives while the scan runs
  };
  model.notify(kSystem, processObjectListSelector);
  queue->advance(150ms);
  EXPECT_EQ(processListReads(), before + 1);
  EXPECT_TRUE(watcher->scanQueued()) << "the flag was cleared before the scan began";
  queue->advance(149ms);
  EXPECT_EQ(processListReads(), before + 1);
  queue->advance(1ms);
  EXPECT_EQ(processListReads(), before + 2);
  queue->advance(1s);
  EXPECT_EQ(processListReads(), before + 2);
}

TEST_F(WatcherTest, DeviceListChangeWatchesOnlyNewInputDevicesThenScans) {
  auto watcher = started();
  const int before = processListReads();

  model.setDeviceList(kSystem, {kMic, kSpeakers, kHeadsetMic});
  model.setDevice(kHeadsetMic, 4, 0);
  model.notify(kSystem, devicesSelector);
  queue->runReady();
  // Registered at once, before the scan.
  EXPECT_EQ(model.listenerCount(kHeadsetMic, deviceIsRunningSomewhereSelector), 1);
  EXPECT_EQ(model.listenerCount(kMic, deviceIsRunningSomewhereSelector), 1) << "never twice";
  EXPECT_EQ(model.listenerCount(kSpeakers, deviceIsRunningSomewhereSelector), 0);
  EXPECT_EQ(processListReads(), before);
  queue->advance(150ms);
  EXPECT_EQ(processListReads(), before + 1);

  // A device that went away stays watched; a process-list change registers nothing.
  model.setDeviceList(kSystem, {kSpeakers});
  model.notify(kSystem, devicesSelector);
  model.notify(kSystem, processObjectListSelector);
  queue->advance(150ms);
  EXPECT_EQ(watcher->watchedDevices(), (std::set<AudioObjectID>{kMic, kHeadsetMic}));
  EXPECT_EQ(model.registrations().size(), 4u);
}

TEST_F(WatcherTest, AFailedRegistrationIsLoggedOnceAndTheWatcherGoesOn) {
  model.failListener(kSystem, processObjectListSelector, -50);
  model.failListener(kMic, deviceIsRunningSomewhereSelector, audio_status::badObject);
  auto watcher = started();

  EXPECT_EQ(logs, (std::vector<std::string>{
                      "could not listen for '1886548771' (-50); the 30 s rescan covers it",
                      "could not listen for '1735356005' (560947818); the 30 s rescan covers it",
                  }));
  EXPECT_EQ(model.listenerCount(kSystem, devicesSelector), 1);
  EXPECT_TRUE(watcher->watchedDevices().count(kMic)) << "kept, so it is not registered again";
  EXPECT_TRUE(watcher->floorRunning());

  model.notify(kSystem, devicesSelector);
  queue->advance(150ms);
  EXPECT_EQ(logs.size(), 2u) << "no retry";

  setApps({{10, "org.example.Caller"}});
  queue->advance(30s);
  EXPECT_EQ(events.back(), R"({"event":"mic","apps":["org.example.Caller"]})") << "the floor scan covers it";
}

TEST_F(WatcherTest, CallbacksDoNothingOnceTheWatcherIsGone) {
  auto watcher = started();
  setApps({{10, "org.example.Caller"}});
  model.notify(kSystem, processObjectListSelector);
  queue->runReady();
  ASSERT_TRUE(watcher->scanQueued());
  const int before = processListReads();

  std::weak_ptr<Watcher> weak = watcher;
  watcher.reset();
  EXPECT_TRUE(weak.expired()) << "nothing handed out holds the watcher strongly";
  model.notify(kSystem, processObjectListSelector);
  queue->advance(60s);
  EXPECT_EQ(processListReads(), before);
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace tolvex::callwatch
