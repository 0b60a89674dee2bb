// SPDX-License-Identifier: MIT
#include "logic/capture/Session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "fakes/FakeMicrophone.h"
#include "fakes/FakeSystemAudioSource.h"
#include "fakes/ManualQueue.h"
#include "logic/RecorderError.h"
#include "logic/capture/CaptureController.h"
#include "logic/capture/CapturePeers.h"
#include "logic/capture/SessionMaker.h"
#include "services/ServiceError.h"
#include "support/EventPipe.h"
#include "support/LogCapture.h"
#include "support/TestAudio.h"

namespace tolvex {
namespace {

using nlohmann::json;
using test::FakeMicrophone;
using test::FakeSystemAudioSource;
using namespace std::chrono_literals;

// Runs whole recording sessions on fake devices and reads back what they leave: events on a pipe,
// log lines and files in a temporary directory. A start brings up the microphone, then the system
// audio, and posts its timers to the main queue, so a test runs that queue before it expects level
// events. Each tick reports the levels the two taps offered; a stop ends the taps, merges their
// files and sends the result or an error. The controller tests put the same sessions behind start
// and stop commands, which run on the main queue while the longer work runs on worker threads.
const Duration kTick = std::chrono::duration_cast<Duration>(Session::kLevelInterval);

// Everything one test needs to make sessions on fakes.
class SessionFixture : public ::testing::Test {
 protected:
  // The services point into this fixture, so the sessions made from them must be gone before it
  // is. Tests replace single services before they make a session.
  SessionFixture() {
    services.makeMicrophone = [this] {
      auto engine = std::make_unique<FakeMicrophone>();
      // The list is also read from worker threads, when the controller tests look at the running
      // engines.
      std::lock_guard lock(enginesMutex);
      // Engines are listed in the order the sessions are made, so engine(0) belongs to the first.
      // An entry is of no use once its tap has been destroyed.
      engines.push_back(engine.get());
      return engine;
    };
    services.systemAudio = &systemAudio;
    services.mainQueue = &mainQueue;
  }

  Layout layout(const std::string& id = "m1") const { return Layout{dir.path(), id}; }

  std::shared_ptr<Session> makeSession(const Layout& where) {
    // Counts how often a session asks to be taken out, in place of a controller that would drop
    // it.
    return Session::make(where, services, [this] { ++leaves; });
  }

  FakeMicrophone& engine(std::size_t index) {
    // at() throws on an index with no engine instead of reading past the end.
    std::lock_guard lock(enginesMutex);
    return *engines.at(index);
  }

  // Every event line written so far, parsed.
  std::vector<json> events() {
    std::vector<json> result;
    // Takes the lines off the pipe, so a second call returns only what was sent since. Tests also
    // call events() just to discard lines.
    const std::string text = pipe.drain();
    std::size_t start = 0;
    // Walks from newline to newline; text after the last newline is left out.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      result.push_back(json::parse(text.substr(start, end - start)));
    return result;
  }
  static std::vector<std::string> kinds(const std::vector<json>& list) {
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e["event"].get<std::string>());
    return names;
  }

  // Feeds both taps a little audio and waits until it is written.
  void record(Session& session, float micValue, float systemValue, std::uint32_t frames = 4800) {
    engine(engines.size() - 1).deliver(frames, [micValue](auto, auto) { return micValue; });
    engine(engines.size() - 1).drain();
    ASSERT_TRUE(systemAudio.lastCapture()->deliver(AudioFormat::float32(48000, 2), frames,
                                                   [systemValue](auto, auto) { return systemValue; }));
    SystemAudioTapPeer::drain(SessionPeer::system(session));
  }

  test::TempDir dir;
  test::EventPipe pipe;
  test::ManualQueue mainQueue;
  FakeSystemAudioSource systemAudio;
  std::mutex enginesMutex;
  std::vector<FakeMicrophone*> engines;  // owned by the taps
  CaptureServices services;
  std::atomic<int> leaves{0};
};

using SessionTest = SessionFixture;

TEST_F(SessionTest, RecordingSendsStartedLevelsAndStoppedAndLeavesOnlyTheWav) {
  auto session = makeSession(layout());
  session->start();
  // The event is sent by start itself, before the main queue has run.
  EXPECT_EQ(kinds(events()), std::vector<std::string>{"started"});
  mainQueue.runReady();  // the level timer and the disk check are made on the main queue
  ASSERT_EQ(mainQueue.activeTimers().size(), 2u);
  EXPECT_EQ(mainQueue.activeTimers()[0].interval, kTick);
  EXPECT_EQ(mainQueue.activeTimers()[1].interval, DiskSpaceWatch::kCheckInterval);

  record(*session, 0.25f, 0.5f);
  mainQueue.advance(kTick);
  // Blocks of silence replace the last level at once, so the second event must say 0.0 and not
  // repeat 0.25.
  record(*session, 0.0f, 0.0f);
  mainQueue.advance(kTick);
  auto list = events();
  ASSERT_EQ(kinds(list), (std::vector<std::string>{"level", "level"}));
  EXPECT_FLOAT_EQ(list[0]["mic"].get<float>(), 0.25f);
  EXPECT_FLOAT_EQ(list[0]["system"].get<float>(), 0.5f);
  EXPECT_EQ(list[1]["mic"].get<float>(), 0.0f);
  EXPECT_EQ(list[1]["system"].get<float>(), 0.0f);

  session->stop();
  // The timers live on the main queue, so they are taken down there after the stop.
  mainQueue.runReady();
  EXPECT_TRUE(mainQueue.activeTimers().empty());
  list = events();
  ASSERT_EQ(kinds(list), std::vector<std::string>{"stopped"});
  const json& stopped = list[0];
  EXPECT_EQ(stopped.size(), 7u);  // "event" and six keys
  EXPECT_EQ(stopped["wav"], (dir.path() / "m1.wav").string());
  EXPECT_TRUE(stopped["micDuty"].is_number());
  EXPECT_TRUE(stopped["systemDuty"].is_number());
  EXPECT_GT(stopped["micGain"].get<float>(), 1.0f);  // 0.25 is brought up towards the target peak
  EXPECT_GT(stopped["systemGain"].get<float>(), 1.0f);
  EXPECT_EQ(stopped["deviceChanged"], false);

  // The channel files go only once the WAV is finished; the failure tests below show them kept.
  EXPECT_FALSE(std::filesystem::exists(layout().micFile()));
  EXPECT_FALSE(std::filesystem::exists(layout().systemFile()));
  const auto wav = test::readPcmFile(layout().wavFile());
  // Both channels come out at 16 kHz, though they were recorded at 48 kHz.
  EXPECT_EQ(wav.sampleRate, 16000.0);
  EXPECT_EQ(wav.channels, 2u);
}

TEST_F(SessionTest, StartLogsTheRoomOnTheDiskOfTheMeetingsFilesAndChecksItWhileRecording) {
  std::vector<std::filesystem::path> asked;
  std::uint64_t free = 1'000'000'000;
  // Captures by reference, so the assignment to free further down changes what the next check
  // finds.
  services.freeSpace = [&](const std::filesystem::path& where) {
    asked.push_back(where);
    return free;
  };
  test::LogCapture log;
  // The id contains a folder, so the meeting's files lie one level below the root, and that folder
  // has to exist before the start.
  const Layout where = layout("team/m1");
  std::filesystem::create_directories(where.micFile().parent_path());
  auto session = makeSession(where);
  session->start();
  mainQueue.runReady();
  // 48 kHz mono and 48 kHz stereo float32 grow by 576,000 bytes a second.
  EXPECT_TRUE(log.waitFor("[capture] WARN 1.0 GB free: room for about 28 min of recording\n"));
  free = 100'000'000;
  mainQueue.advance(DiskSpaceWatch::kCheckInterval);
  EXPECT_TRUE(log.waitFor("[capture] WARN 100 MB free: room for about 2 min of recording\n"));
  // Asked once at the start and once a minute later, both times about the folder that holds the
  // files and not the root.
  EXPECT_EQ(asked, std::vector<std::filesystem::path>(2, dir.path() / "team"));

  session->stop();
  mainQueue.runReady();
  mainQueue.advance(DiskSpaceWatch::kCheckInterval);
  EXPECT_EQ(asked.size(), 2u) << "the disk was checked after the recording stopped";
}

TEST_F(SessionTest, RoomOnTheDiskCountsEveryChannelOfTheMicrophonesFile) {
  services.freeSpace = [](const std::filesystem::path&) { return std::uint64_t{1'000'000'000}; };
  struct Case {
    // The rate is the microphone's own plus 384,000. Stereo gives 768,000 bytes a second and 1302
    // s, so 21 min; 16 kHz mono gives 448,000 and 2232 s, so 37 min.
    AudioFormat mic;
    std::string line;
  };
  // System audio is 48 kHz stereo float32 (384,000 bytes a second) in each.
  const Case cases[] = {
      {AudioFormat::float32(48000, 1), "[capture] WARN 1.0 GB free: room for about 28 min of recording\n"},
      {AudioFormat::float32(48000, 2), "[capture] WARN 1.0 GB free: room for about 21 min of recording\n"},
      {AudioFormat::float32(16000, 1), "[capture] WARN 1.0 GB free: room for about 37 min of recording\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mic.describe());
    // The format is copied into the lambda. These engines are not added to engines, so engine()
    // and record() cannot be used in this test.
    services.makeMicrophone = [format = c.mic] {
      auto engine = std::make_unique<FakeMicrophone>();
      engine->setInputFormat(format);
      return engine;
    };
    test::LogCapture log;
    auto session = makeSession(layout());
    session->start();
    mainQueue.runReady();
    EXPECT_TRUE(log.waitFor(c.line)) << log.text();
    // Stopped before the next round, which uses the same file names.
    session->stop();
    mainQueue.runReady();
  }
}

TEST_F(SessionTest, LevelEventsCarryTheHighestLevelOfEachTick) {
  auto session = makeSession(layout());
  session->start();
  mainQueue.runReady();
  // Discards "started", so that only level events are counted.
  events();
  // The levels of written blocks, as the taps' writers offer them.
  const auto mic = [&](float level) { SessionPeer::mic(*session).channel().levels().offer(level); };
  const auto system = [&](float level) { SessionPeer::system(*session).channel().levels().offer(level); };
  // The loudest stands in the middle and a NaN comes last, so neither the latest value nor a NaN
  // may win.
  mic(0.2f);
  mic(0.6f);
  mic(0.4f);
  mic(std::numeric_limits<float>::quiet_NaN());
  system(0.1f);
  mainQueue.advance(kTick);
  system(0.0f);
  system(0.3f);
  // No microphone level came before this tick, so only the system side is checked; the next test
  // covers what an empty tick reports.
  mainQueue.advance(kTick);
  const auto list = events();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FLOAT_EQ(list[0]["mic"].get<float>(), 0.6f);
  EXPECT_FLOAT_EQ(list[0]["system"].get<float>(), 0.1f);
  EXPECT_FLOAT_EQ(list[1]["system"].get<float>(), 0.3f);
}

// The server hands audio over in fragments that need not line up with the
// ticks: a tick between two blocks of continuous sound must not read as
// silence, and audio that stopped coming must not be repeated for long.
TEST_F(SessionTest, ATickWithoutABlockRepeatsTheLastLevelOnceThenReportsSilence) {
  auto session = makeSession(layout());
  session->start();
  mainQueue.runReady();
  events();
  const auto mic = [&](float level) { SessionPeer::mic(*session).channel().levels().offer(level); };
  struct Step {
    // Empty means that no block came before this tick, which differs from a block of level 0.0.
    std::vector<float> blocks;  // mic levels heard before the tick
    float reported;
  };
  const Step steps[] = {
      {{0.5f}, 0.5f},          // continuous sound
      {{}, 0.5f},              // a late block: the tick repeats the last level
      {{0.4f, 0.45f}, 0.45f},  // the late block and the next one arrive together
      {{}, 0.45f},             // late again
      {{}, 0.0f},              // a second tick in a row without audio: silence
      {{}, 0.0f},
      {{0.0f}, 0.0f},  // real silence is reported as such
      {{0.3f}, 0.3f},
  };
  // One step is one tick and gives one event, so the indexes of steps and list match below.
  for (const auto& step : steps) {
    for (const float level : step.blocks) mic(level);
    mainQueue.advance(kTick);
  }
  const auto list = events();
  ASSERT_EQ(list.size(), std::size(steps));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(list[i]["mic"].get<float>(), steps[i].reported);
    EXPECT_EQ(list[i]["system"].get<float>(), 0.0f);  // nothing ever heard
  }
}

TEST_F(SessionTest, MicrophoneThatCannotStartLeavesTheSessionInstalledAndStopStillRuns) {
  services.makeMicrophone = [this] {
    auto engine = std::make_unique<FakeMicrophone>();
    // A format with no rate and no channels makes the tap's start fail before it creates a file.
    engine->setInputFormat(AudioFormat::float32(0, 0));
    return engine;
  };
  auto session = makeSession(layout());
  session->start();
  mainQueue.runReady();
  auto list = events();
  ASSERT_EQ(list.size(), 1u);
  // The only event: "started" is not sent when the microphone fails.
  EXPECT_EQ(list[0],
            (json{{"event", "error"}, {"source", "mic"}, {"message", "No usable microphone input was found."}}));
  // The session does not ask to be taken out, so a later stop command still finds it.
  EXPECT_EQ(leaves, 0);
  EXPECT_EQ(systemAudio.outputQueries(), 0);  // the system-audio tap was never started
  EXPECT_TRUE(mainQueue.activeTimers().empty());

  // The stop goes through to the merge, which fails because there are no channel files, and that
  // is what gets reported.
  session->stop();
  list = events();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["event"], "error");
  EXPECT_EQ(list[0]["source"], "merge");
}

// One way for the system audio to fail, with the message the error event must carry.
struct SystemFailure {
  const char* name;
  std::function<void(FakeSystemAudioSource&)> script;
  std::string message;
};

TEST_F(SessionTest, SystemAudioThatCannotStartUndoesTheMicrophone) {
  const SystemFailure cases[] = {
      {"output list", [](auto& s) { s.failOutputs("Connection refused"); }, "Connection refused"},
      {"no output", [](auto& s) { s.setOutputs({}); }, "No display found to attach system-audio capture to."},
      {"capture start", [](auto& s) { s.failStart("Access denied"); }, "Access denied"},
  };
  int expectedLeaves = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source for each case, so one scripted failure does not carry over to the next.
    FakeSystemAudioSource service;
    c.script(service);
    services.systemAudio = &service;
    auto session = makeSession(layout(c.name));
    session->start();
    mainQueue.runReady();
    const auto list = events();
    // One error and no "started": by the time the system audio fails, the microphone is running
    // but nothing has been announced.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (json{{"event", "error"}, {"source", "system"}, {"message", c.message}}));
    // Unlike a microphone failure, this one asks to be taken out, exactly once.
    EXPECT_EQ(leaves, ++expectedLeaves);
    EXPECT_FALSE(std::filesystem::exists(layout(c.name).micFile()));
    // The session still holds its taps here, which keeps the engine alive for this look.
    EXPECT_FALSE(engine(engines.size() - 1).running());
    EXPECT_TRUE(mainQueue.activeTimers().empty());
    session.reset();
  }
  // The sources of the loop are gone, so the pointer must not be left on the last of them.
  services.systemAudio = &systemAudio;
}

TEST_F(SessionTest, MergeFailureKeepsBothChannelFiles) {
  // The return type has to be written out, because a body that only throws would be deduced as
  // void.
  services.merge = [](auto&&...) -> MergeReport { throw RecorderError("The microphone channel file is empty."); };
  auto session = makeSession(layout());
  session->start();
  record(*session, 0.1f, 0.1f);
  session->stop();
  auto list = events();
  ASSERT_EQ(kinds(list), (std::vector<std::string>{"started", "error"}));
  EXPECT_EQ(list[1],
            (json{{"event", "error"}, {"source", "merge"}, {"message", "The microphone channel file is empty."}}));
  // Without a merged WAV, the channel files are the only copy of the recording.
  EXPECT_TRUE(std::filesystem::exists(layout().micFile()));
  EXPECT_TRUE(std::filesystem::exists(layout().systemFile()));
}

TEST_F(SessionTest, SpeechDutyFailureKeepsTheChannelFilesAndTheWav) {
  services.speechDuty = [](const std::filesystem::path&) -> std::vector<float> {
    // The duty is worked out after the merge has written the WAV, so this failure leaves all three
    // files, and it is reported under the source "merge" as well.
    throw ServiceError("m1.wav: unreadable header");
  };
  auto session = makeSession(layout());
  session->start();
  record(*session, 0.1f, 0.1f);
  session->stop();
  const auto list = events();
  ASSERT_EQ(kinds(list), (std::vector<std::string>{"started", "error"}));
  EXPECT_EQ(list[1]["source"], "merge");
  EXPECT_EQ(list[1]["message"], "m1.wav: unreadable header");
  EXPECT_TRUE(std::filesystem::exists(layout().micFile()));
  EXPECT_TRUE(std::filesystem::exists(layout().systemFile()));
  EXPECT_TRUE(std::filesystem::exists(layout().wavFile()));
}

TEST_F(SessionTest, MissingDutiesAreSentAsTheIntegerZero) {
  struct Case {
    std::vector<float> duty;
    json mic;
    json system;
  };
  // None, one and both duties. A value that is missing becomes 0, so {0.5} gives 0.5 for the
  // microphone and 0 for the system. These fractions are exact in binary, which lets the JSON
  // values be compared for equality.
  const Case cases[] = {{{}, 0, 0}, {{0.5f}, 0.5f, 0}, {{0.25f, 0.75f}, 0.25f, 0.75f}};
  int n = 0;
  for (const auto& c : cases) {
    services.merge = [](auto&&...) { return MergeReport{1.5f, 2.5f}; };
    services.speechDuty = [duty = c.duty](const std::filesystem::path&) { return duty; };
    // Each case gets its own id and so its own files.
    auto session = makeSession(layout("d" + std::to_string(n++)));
    session->start();
    session->stop();
    const auto list = events();
    ASSERT_EQ(kinds(list), (std::vector<std::string>{"started", "stopped"}));
    const json& stopped = list[1];
    EXPECT_EQ(stopped["micDuty"], c.mic);
    EXPECT_EQ(stopped["systemDuty"], c.system);
    // The JSON library treats 0 and 0.0 as equal, so the number's type has to be checked apart
    // from its value.
    EXPECT_EQ(stopped["micDuty"].is_number_integer(), c.mic.is_number_integer());
    EXPECT_EQ(stopped["systemDuty"].is_number_integer(), c.system.is_number_integer());
    EXPECT_FLOAT_EQ(stopped["micGain"].get<float>(), 1.5f);
    EXPECT_FLOAT_EQ(stopped["systemGain"].get<float>(), 2.5f);
  }
}

TEST_F(SessionTest, TapFailuresWhileRecordingBecomeErrorEvents) {
  services.merge = [](auto&&...) { return MergeReport{}; };
  services.speechDuty = [](const std::filesystem::path&) { return std::vector<float>{}; };
  auto session = makeSession(layout());
  session->start();
  events();
  systemAudio.lastCapture()->die("Stream connection lost");
  // Lets the tap deal with the lost stream before the events are read.
  SystemAudioTapPeer::drain(SessionPeer::system(*session));
  engine(0).setInputFormat(AudioFormat::float32(0, 0));
  engine(0).announceChange();
  mainQueue.runReady();
  const auto list = events();
  ASSERT_EQ(list.size(), 2u);
  const json expected[] = {
      {{"event", "error"}, {"source", "system"}, {"message", "Stream connection lost"}},
      {{"event", "error"},
       {"source", "mic"},
       {"message", "The microphone disappeared mid-recording and couldn't be recovered."}},
  };
  // The two failures reach the pipe by different routes, so either order is right.
  EXPECT_TRUE((list[0] == expected[0] && list[1] == expected[1]) || (list[0] == expected[1] && list[1] == expected[0]));
  session->stop();
  // Set by the route change itself, even though the microphone did not come back.
  EXPECT_EQ(events().back()["deviceChanged"], true);
}

TEST_F(SessionTest, StopThatComesWhileStartingWaitsAndStopsWhatStartStarted) {
  services.merge = [](auto&&...) { return MergeReport{}; };
  services.speechDuty = [](const std::filesystem::path&) { return std::vector<float>{0.1f, 0.2f}; };
  // Makes the system audio's start block, which holds session->start() halfway: microphone
  // running, "started" not yet sent.
  systemAudio.holdStarts();
  auto session = makeSession(layout());
  auto starting = std::async(std::launch::async, [&] { session->start(); });
  // A limit for both waiting loops, so a broken start fails the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (systemAudio.startsWaiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(systemAudio.startsWaiting(), 1);
  std::atomic<bool> stopEntered{false};
  auto stopping = std::async(std::launch::async, [&] {
    // Set just before the call, so it shows that the thread got this far, not that stop is already
    // waiting. The outcome has to be the same either way.
    stopEntered = true;
    session->stop();
  });
  while (!stopEntered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  systemAudio.releaseStarts();
  // get() waits and also rethrows an exception from the thread.
  starting.get();
  stopping.get();
  mainQueue.runReady();

  // The stop may not overtake the start: "started" comes first, and nothing is left running.
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"started", "stopped"}));
  EXPECT_FALSE(systemAudio.lastCapture()->capturing());
  EXPECT_EQ(systemAudio.lastCapture()->stopCalls(), 1);
  EXPECT_FALSE(engine(0).running());
  // The timer made by the start is gone with the stop.
  EXPECT_TRUE(mainQueue.activeTimers().empty());
  // Three more ticks' time, to show that no level timer was set up late by work the start had
  // posted.
  mainQueue.advance(kTick * 3);
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionTest, LevelsWaitingWhenTheSessionGoesAreNeverReported) {
  services.merge = [](auto&&...) { return MergeReport{}; };
  auto session = makeSession(layout());
  session->start();
  mainQueue.runReady();
  // Blocks written, their levels not yet taken by a tick.
  record(*session, 0.5f, 0.5f);
  session->stop();
  session.reset();
  // Discards what the start and the stop sent, so that only late level events could still show up.
  events();
  mainQueue.runReady();
  mainQueue.advance(kTick * 2);
  EXPECT_TRUE(events().empty());
}

// The controller with real sessions: what the command loop drives.
class RecordingControllerTest : public SessionFixture {
 protected:
  // The merge and the duties are faked, so the controller tests depend on order and not on audio.
  // A test that changes services afterwards makes a new maker from them.
  RecordingControllerTest() {
    services.merge = [](auto&&...) { return MergeReport{}; };
    services.speechDuty = [](const std::filesystem::path&) { return std::vector<float>{0.0f, 0.0f}; };
    maker = std::make_unique<SessionMaker>(services);
  }
  // Workers use the fixture's members, so they must end before those go; destroying a std::thread
  // that was not joined would also end the program.
  ~RecordingControllerTest() override { joinWorkers(); }

  // Takes the threads one at a time until the list is empty, which covers workers started while it
  // waits. The lock is released before each join; holding it would deadlock with a task that
  // starts another worker.
  void joinWorkers() {
    for (;;) {
      std::thread worker;
      {
        std::lock_guard lock(workersMutex);
        if (workers.empty()) return;
        worker = std::move(workers.front());
        workers.erase(workers.begin());
      }
      worker.join();
    }
  }

  // The reader posts commands to the main queue; so does this.
  void onMain(const std::function<void()>& command) {
    mainQueue.post(command);
    mainQueue.runReady();
  }

  std::mutex workersMutex;
  std::vector<std::thread> workers;
  std::unique_ptr<SessionMaker> maker;
  // Declared last because its callbacks use the members above: they are built before it and
  // destroyed after it.
  CaptureController controller{mainQueue,
                               [this](const Layout& where, LeaveSession leave) {
                                 // Reads maker at the time of the call, so a replaced one takes
                                 // effect. The session current at that moment is passed along, and
                                 // the new one must wait for it.
                                 return maker->make(where, std::move(leave), controller.current());
                               },
                               [](const Layout&) {},
                               [this](Task task) {
                                 // Real threads, so that a stop or a merge can overlap the next
                                 // command.
                                 std::lock_guard lock(workersMutex);
                                 workers.emplace_back(std::move(task));
                               },
                               [](int) {}};
};

TEST_F(RecordingControllerTest, SecondStopIsRefusedWhileTheFirstStillRuns) {
  onMain([&] { controller.start(layout()); });
  // The start has to be finished here, so that the two stops meet a session that is recording.
  joinWorkers();
  onMain([&] { controller.stop(); });
  // No join in between: the first stop has already given up the active session, even if its worker
  // is still busy.
  onMain([&] { controller.stop(); });
  joinWorkers();
  const auto list = events();
  // The refusal is sent by the second call; "stopped" by the first stop's
  // worker, which on a fast merge may already have finished: either order.
  ASSERT_EQ(list.size(), 3u) << json(list).dump();
  EXPECT_EQ(list[0]["event"], "started");
  const json refusal{{"event", "error"}, {"source", "protocol"}, {"message", "stop with no active session"}};
  const bool refusedFirst = list[1] == refusal && list[2]["event"] == "stopped";
  const bool stoppedFirst = list[1]["event"] == "stopped" && list[2] == refusal;
  EXPECT_TRUE(refusedFirst || stoppedFirst) << json(list).dump();
}

TEST_F(RecordingControllerTest, StartReplacingARecordingSessionStopsItsTapsBeforeTheFilesAreRemade) {
  std::vector<std::string> order;
  std::mutex orderMutex;
  // Notes which engines and streams are active at the moment a file is opened, then opens the real
  // file. An old tap still going would add a suffix such as " engine0-running" to the line.
  services.makeFile = [&](const std::filesystem::path& path, const AudioFormat& stored, const AudioFormat& processing) {
    {
      std::lock_guard lock(orderMutex);
      std::string line = "open " + path.filename().string();
      // Taken while orderMutex is held; the engine list may not change during the loop below.
      std::lock_guard hold(enginesMutex);
      for (std::size_t i = 0; i < this->engines.size(); ++i)
        if (this->engines[i]->running()) line += " engine" + std::to_string(i) + "-running";
      for (std::size_t i = 0; i < systemAudio.captures().size(); ++i)
        if (systemAudio.captures()[i]->capturing()) line += " stream" + std::to_string(i) + "-capturing";
      order.push_back(line);
    }
    return AudioFileWriter::create(path, stored, processing);
  };
  maker = std::make_unique<SessionMaker>(services);

  onMain([&] { controller.start(layout()); });
  joinWorkers();
  // Keeps the replaced session alive, so that engine(0) can still be asked about after the second
  // start.
  auto first = controller.current();
  onMain([&] { controller.start(layout()); });
  joinWorkers();
  mainQueue.runReady();

  // The second session opened the microphone file only after the first let go of everything.
  ASSERT_EQ(order.size(), 2u);
  // No system audio is delivered, so each start opens just the microphone's file. The missing
  // suffix also shows that a file is opened before its own engine runs.
  EXPECT_EQ(order[0], "open m1-mic.caf");
  EXPECT_EQ(order[1], "open m1-mic.caf");
  EXPECT_FALSE(engine(0).running());
  EXPECT_FALSE(systemAudio.captures()[0]->capturing());
  EXPECT_TRUE(engine(1).running());
  EXPECT_TRUE(systemAudio.captures()[1]->capturing());
  first.reset();  // its engine goes with it
  // The replaced session is never merged or reported.
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"started", "started"}));

  onMain([&] { controller.stop(); });
  joinWorkers();
  EXPECT_EQ(kinds(events()), std::vector<std::string>{"stopped"});
}

TEST_F(RecordingControllerTest, StartForAMeetingStillMergingWaitsForTheMerge) {
  std::promise<void> mergeMayFinish;
  // Lets the merge block until the test sets the promise, which stands for a long merge.
  std::shared_future<void> gate = mergeMayFinish.get_future().share();
  std::atomic<bool> merging{false};
  services.merge = [&](auto&&...) {
    merging = true;
    gate.wait();
    return MergeReport{};
  };
  maker = std::make_unique<SessionMaker>(services);
  onMain([&] { controller.start(layout()); });
  joinWorkers();
  // Not joined, as its worker will be stuck in the merge.
  onMain([&] { controller.stop(); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!merging && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(merging);
  onMain([&] { controller.start(layout()); });
  // The new session must not recreate the files the merge is reading.
  EXPECT_EQ(engines.size(), 2u);
  EXPECT_FALSE(engine(1).running());
  // Has to come before joinWorkers, which would otherwise wait forever for the blocked merge.
  mergeMayFinish.set_value();
  joinWorkers();
  EXPECT_TRUE(engine(1).running());
  // The second "started" comes after "stopped", which shows that the new start waited for the
  // merge to end.
  EXPECT_EQ(kinds(events()), (std::vector<std::string>{"started", "stopped", "started"}));
}

TEST_F(RecordingControllerTest, SystemAudioFailureTakesTheSessionOutOnTheMainQueue) {
  // With no outputs the system audio cannot start, and that failure asks for the session to be
  // taken out.
  systemAudio.setOutputs({});
  onMain([&] { controller.start(layout()); });
  joinWorkers();
  EXPECT_NE(controller.current(), nullptr);  // not from the worker
  mainQueue.runReady();
  EXPECT_EQ(controller.current(), nullptr);
  // The session is gone by now, so the stop is refused as one without an active session and merges
  // nothing.
  onMain([&] { controller.stop(); });
  const auto list = events();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["source"], "system");
  EXPECT_EQ(list[1]["message"], "stop with no active session");
}

}  // namespace
}  // namespace tolvex
