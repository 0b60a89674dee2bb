// SPDX-License-Identifier: MIT
// The microphone clients against the private test server.
#include "backends/pulse/PulseMicrophoneClients.h"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "backends/pulse/PulseConnection.h"
#include "services/runloop/AsioQueue.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/PulseServer.h"

namespace tolvex::pulse {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;
using test::findProgram;
using test::PulseServer;

// Counts notices run on the queue; the test thread waits for them. The
// notices share the count, so one that runs after the test body finds it
// still there.
class CallCounter {
 public:
  // The notice holds the queue and asks it whether it is the current one at the moment of the
  // call. The answers are combined with a logical and, so a single call off the queue leaves
  // onQueue false for good.
  MicrophoneClients::Notice notice(std::shared_ptr<TaskQueue> queue) {
    return [state = state_, queue] {
      const bool onQueue = queue->isCurrent();
      std::lock_guard lock(state->mutex);
      state->onQueue = state->onQueue && onQueue;
      ++state->calls;
      state->changed.notify_all();
    };
  }
  int calls() {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  // Also true when no notice has come at all, so it says something only together with a wait that
  // saw one.
  bool allOnQueue() {
    std::lock_guard lock(state_->mutex);
    return state_->onQueue;
  }
  // Take the count before causing a change and pass it here. With 3 calls counted before, the
  // fourth ends the wait, even if it came before the wait began. Only growth is checked, not how
  // many notices one change brings.
  bool waitBeyond(int count, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, deadline, [&] { return state_->calls > count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    // Starts true because each notice can only keep it or turn it false.
    bool onQueue = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A record stream of our own, for flags that parec cannot set.
class OwnRecordStream {
 public:
  // Returns only when the stream is ready, so tests need not poll for it as they do for parec. The
  // rate matters for the meter, which asks for 25 Hz.
  OwnRecordStream(const std::string& appId, const std::string& device, pa_stream_flags_t flags,
                  std::uint32_t rate = 48000)
      : connection_("tolvex-test-recorder", appId) {
    PulseConnection::Lock lock(connection_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    stream_ = pa_stream_new(connection_.context(), "test recording", &spec, nullptr);
    // The callback only signals, and that lets waitUntil below look at the stream's state again.
    // The pointer stays good because connection_ is a member that outlives the stream.
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* connection) { static_cast<PulseConnection*>(connection)->signal(); },
        &connection_);
    // Takes the recorded data and throws it away, so that it does not pile up in the stream. Zero
    // bytes means an empty buffer, which must not be dropped. A hole has a size but null data and
    // does need the drop.
    pa_stream_set_read_callback(
        stream_,
        [](pa_stream* s, std::size_t, void*) {
          const void* data = nullptr;
          std::size_t bytes = 0;
          while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0) {
            if (bytes == 0) break;
            pa_stream_drop(s);
          }
        },
        nullptr);
    if (pa_stream_connect_record(stream_, device.c_str(), nullptr, flags) < 0) connection_.raise("record");
    // A corked stream becomes ready as well; it is connected but passes no data.
    connection_.waitUntil([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }, "record", stream_);
  }
  // Callbacks are removed before the disconnect, so that tearing the stream down calls nothing
  // back. The lock is a local, released at the end of this body and therefore before connection_
  // is destroyed.
  ~OwnRecordStream() {
    PulseConnection::Lock lock(connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  // Declared before stream_ because the stream is created on this connection's context and needs
  // it for its whole life.
  PulseConnection connection_;
  pa_stream* stream_ = nullptr;
};

class PulseMicrophoneClientsTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, which matters because the clients member
  // connects while the fixture is constructed.
  static void SetUpTestSuite() { PulseServer::instance(); }

  PulseServer& server() { return PulseServer::instance(); }

  // parec on device, writing to /dev/null, with application.id = appId.
  std::unique_ptr<ChildProcess> record(const std::string& device, const std::string& appId) {
    // The recording lasts as long as the returned handle; tests stop it by resetting the pointer.
    return std::make_unique<ChildProcess>(
        findProgram("parec"),
        std::vector<std::string>{"--device=" + device, "--property=application.id=" + appId, "/dev/null"});
  }

  // Index of the source called name, from pactl.
  std::uint32_t sourceIndex(const std::string& name) {
    // Each line begins with the index and the name, so two reads split on whitespace are enough.
    std::istringstream lines(server().pactl({"list", "short", "sources"}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::uint32_t index = 0;
      std::string field;
      fields >> index >> field;
      if (field == name) return index;
    }
    // The test is marked failed but goes on. The 0 is only a filler and could also be a real
    // source's index.
    ADD_FAILURE() << "no source named " << name;
    return 0;
  }

  // The server's description of the record stream of application appId.
  std::string recordStreamOf(const std::string& appId) {
    // Finds the application id, then cuts from the nearest header before it to the next header
    // after it, or to the end for the last stream. The closing quote in the search text keeps one
    // id from matching a longer one that starts with it.
    const std::string listing = server().pactl({"list", "source-outputs"});
    const auto at = listing.find("application.id = \"" + appId + "\"");
    // An empty result means not listed yet, and callers poll on that.
    if (at == std::string::npos) return {};
    const auto begin = listing.rfind("Source Output #", at);
    const auto end = listing.find("Source Output #", at);
    return listing.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  // Reads the list anew on each call, so it can be polled while microphones come and go.
  bool listsMicrophone(std::uint32_t index) {
    const auto all = clients->microphones();
    return std::find(all.begin(), all.end(), index) != all.end();
  }

  // Built anew for each test, so no watch set in one test can still be active in the next.
  std::unique_ptr<MicrophoneClients> clients = makeMicrophoneClients("tolvex-test-clients", "dev.tolvex.test-clients");
};

TEST_F(PulseMicrophoneClientsTest, MicrophonesAreTheSourcesThatAreNoMonitors) {
  const auto mic = sourceIndex(PulseServer::kMic);
  // PulseAudio gives each sink a source named after it with .monitor at the end, which records
  // what the sink plays.
  const auto monitor = sourceIndex(std::string(PulseServer::kSpeakers) + ".monitor");
  EXPECT_TRUE(listsMicrophone(mic));
  EXPECT_FALSE(listsMicrophone(monitor)) << "a monitor is no microphone";
  EXPECT_FALSE(clients->isRunning(monitor));

  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  CallCounter unused;
  // A source that does not exist and a monitor that does are refused with the same error, so the
  // monitor's index being valid is no help. The counter is there only because a notice has to be
  // passed.
  EXPECT_EQ(clients->watchRunning(0xFFFFFF, queue, unused.notice(queue)), PA_ERR_NOENTITY) << "no such source";
  EXPECT_EQ(clients->watchRunning(monitor, queue, unused.notice(queue)), PA_ERR_NOENTITY);
  EXPECT_FALSE(clients->isRunning(0xFFFFFF));
}

TEST_F(PulseMicrophoneClientsTest, OnlyAClientRecordingTheMicIsCapturingItUnderItsIdentifier) {
  // Four recorders that differ in one respect each: a plain one on the mic, one on a monitor, a
  // peak meter and a corked stream. Only the first may be reported.
  auto caller = record(PulseServer::kMic, "org.example.Caller");
  auto monitorOnly = record(std::string(PulseServer::kSpeakers) + ".monitor", "org.example.MonitorOnly");
  // A level meter as mixers open one: peaks only, at a low rate (pavucontrol's 25 Hz).
  OwnRecordStream meter("org.example.Meter", PulseServer::kMic,
                        static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE), 25);
  OwnRecordStream corked("org.example.Corked", PulseServer::kMic, PA_STREAM_START_CORKED);

  // parec's streams may still be on the way: wait until the server lists them, then look.
  ASSERT_TRUE(eventually([&] {
    // The two streams opened in this process are ready already, as their constructors waited.
    return !recordStreamOf("org.example.Caller").empty() && !recordStreamOf("org.example.MonitorOnly").empty();
  }));
  // What tells a meter apart, as other clients see it: PulseAudio resamples it
  // with "peaks" (its rate is not the source's); PipeWire marks it a monitor stream.
  const std::string meterStream = recordStreamOf("org.example.Meter");
  // Makes sure the server really treats the stream as a meter. Otherwise its absence from the list
  // below would prove nothing.
  EXPECT_TRUE(meterStream.find("Resample method: peaks") != std::string::npos ||
              meterStream.find("stream.monitor = \"true\"") != std::string::npos)
      << meterStream;

  // Not the monitor's recorder, the meter, the corked stream or ourselves.
  EXPECT_EQ(clients->capturingClientIds(), std::vector<std::string>{"org.example.Caller"});

  // Both recorders carry the same id and the list must hold it twice, so ids are not merged.
  auto secondCaller = record(PulseServer::kMic, "org.example.Caller");
  EXPECT_TRUE(eventually([&] {
    return clients->capturingClientIds() == std::vector<std::string>{"org.example.Caller", "org.example.Caller"};
  })) << "one entry per client";

  caller.reset();
  secondCaller.reset();
  // Compares with an empty list and not with no value: a failed read must not pass for nobody
  // recording. The meter and the corked stream are still open here and still do not count.
  EXPECT_TRUE(eventually([&] { return clients->capturingClientIds() == std::vector<std::string>{}; }));
}

TEST_F(PulseMicrophoneClientsTest, TheMicRunsWhileItIsRecorded) {
  const auto mic = sourceIndex(PulseServer::kMic);
  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  CallCounter changes;
  // Zero means that the watch was accepted; failures give a PulseAudio error code.
  ASSERT_EQ(clients->watchRunning(mic, queue, changes.notice(queue)), 0);
  // Recorders of an earlier test may still be on their way out, so the quiet state is waited for
  // and not assumed.
  ASSERT_TRUE(eventually([&] { return !clients->isRunning(mic); })) << "nobody records the mic yet";
  // Taken once the mic is quiet and before the recorder starts, so the growth awaited below is
  // measured from here.
  const int before = changes.calls();

  auto caller = record(PulseServer::kMic, "org.example.Caller");
  EXPECT_TRUE(eventually([&] { return clients->isRunning(mic); }));
  EXPECT_TRUE(changes.waitBeyond(before));
  // A new starting point for the stop, so that the notices already counted for the start do not
  // satisfy the second wait.
  const int running = changes.calls();

  caller.reset();
  EXPECT_TRUE(eventually([&] { return !clients->isRunning(mic); }));
  EXPECT_TRUE(changes.waitBeyond(running));
  EXPECT_TRUE(changes.allOnQueue()) << "notices run on the queue they were set up with";
}

TEST_F(PulseMicrophoneClientsTest, NoticesComeForRecordingsAndForMicrophonesComingAndGoing) {
  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  // Separate counters, so that a notice from one watch cannot stand in for one from the other.
  CallCounter recordings;
  CallCounter microphones;
  ASSERT_EQ(clients->watchClients(queue, recordings.notice(queue)), 0);
  ASSERT_EQ(clients->watchMicrophones(queue, microphones.notice(queue)), 0);

  const int beforeRecording = recordings.calls();
  auto caller = record(PulseServer::kMic, "org.example.Caller");
  EXPECT_TRUE(recordings.waitBeyond(beforeRecording));

  const int beforeAdd = microphones.calls();
  // Loads a virtual source fed by the test mic. It is not a monitor, so it has to show up as
  // another microphone.
  const auto module = server().loadModule(
      "module-remap-source", "master=" + std::string(PulseServer::kMic) + " source_name=extramic channels=1");
  EXPECT_TRUE(microphones.waitBeyond(beforeAdd));
  // Looked up while the module is loaded; after the unload the name is gone, and the index is
  // still needed to check that it left the list.
  const auto extra = sourceIndex("extramic");
  EXPECT_TRUE(listsMicrophone(extra));
  const int afterAdd = microphones.calls();
  server().unloadModule(module);
  EXPECT_TRUE(microphones.waitBeyond(afterAdd));
  EXPECT_TRUE(eventually([&] { return !listsMicrophone(extra); }));
  EXPECT_TRUE(recordings.allOnQueue());
  EXPECT_TRUE(microphones.allOnQueue());
}

TEST_F(PulseMicrophoneClientsTest, WithoutAServerNothingCanBeReadButWatchesTake) {
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + server().dir() + "/no-such-socket").c_str(), 1);
  // Only this object is created while PULSE_SERVER names a socket that does not exist. The
  // variable is put back straight afterwards, so the rest of the test works with the real server.
  auto lonely = makeMicrophoneClients("tolvex-test-clients", "dev.tolvex.test-clients");
  ::setenv("PULSE_SERVER", saved.c_str(), 1);

  // No value says that the clients could not be read, which differs from an empty list, where
  // nobody is recording. The microphone list makes no such difference and is simply empty.
  EXPECT_EQ(lonely->capturingClientIds(), std::nullopt);
  EXPECT_TRUE(lonely->microphones().empty());
  // The index comes from the running server and is a real microphone's, so the false is due to the
  // missing connection and not to a bad index.
  EXPECT_FALSE(lonely->isRunning(sourceIndex(PulseServer::kMic)));
  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  CallCounter unused;
  // Accepted even without a connection, unlike a watch on a source that cannot be found.
  EXPECT_EQ(lonely->watchClients(queue, unused.notice(queue)), 0);
  EXPECT_EQ(lonely->watchMicrophones(queue, unused.notice(queue)), 0);
}

TEST_F(PulseMicrophoneClientsTest, ReconnectsAfterTheServerCrashedAndCameBackAndTellsItsWatches) {
  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  CallCounter recordings;
  // Set once, before the crash, and never again. Every notice counted after the restart therefore
  // comes from a watch that was carried over to the new connection.
  ASSERT_EQ(clients->watchClients(queue, recordings.notice(queue)), 0);

  server().killServer();
  // The loss is noticed on another thread, so this polls until reading gives no value.
  EXPECT_TRUE(eventually([&] { return !clients->capturingClientIds(); })) << "a server that is gone cannot be read";
  // The queue runs its work in the order posted, so this empty task finishes only after the
  // notices queued ahead of it.
  runSync(*queue, [] {});  // notices from before the crash have been counted
  // Nothing can be told while the server is away; the watch may be back
  // before restart() returns.
  const int afterRestart = recordings.calls();
  server().restart();
  // Reading works again through the same object; no new one is made after the crash.
  EXPECT_TRUE(eventually([&] { return clients->capturingClientIds().has_value(); }));
  EXPECT_TRUE(recordings.waitBeyond(afterRestart)) << "told once reconnected";

  // And the watch works on the new connection.
  const int beforeRecording = recordings.calls();
  // The notice for the reconnection was awaited already, so this one has to come from a live
  // subscription.
  auto caller = record(PulseServer::kMic, "org.example.Caller");
  EXPECT_TRUE(recordings.waitBeyond(beforeRecording));
  // Polled because the notice can come before the new recorder shows up in the list.
  EXPECT_TRUE(
      eventually([&] { return clients->capturingClientIds() == std::vector<std::string>{"org.example.Caller"}; }));
}

}  // namespace
}  // namespace tolvex::pulse
