// The audio object model against the private test server.
#include "backends/pulse/PulseObjectModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "backends/pulse/PulseConnection.h"
#include "services/runloop/AsioQueue.h"
#include "support/ChildProcess.h"
#include "support/PulseServer.h"

namespace tolvex::pulse {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::findProgram;
using test::PulseServer;

// Selectors and scopes travel as four-character codes. The tests put them into addresses of the
// form {selector, scope, 0}, with kGlobal as the scope everywhere except in the stream-list reads
// of streamBytes.
constexpr AudioPropertySelector kProcessList = fourCharCode("prs#");
constexpr AudioPropertySelector kDevices = fourCharCode("dev#");
constexpr AudioPropertySelector kRunningInput = fourCharCode("piri");
constexpr AudioPropertySelector kBundleId = fourCharCode("pbid");
constexpr AudioPropertySelector kStreams = fourCharCode("stm#");
constexpr AudioPropertySelector kRunningSomewhere = fourCharCode("gone");
constexpr AudioPropertyScope kGlobal = fourCharCode("glob");
constexpr AudioPropertyScope kInput = fourCharCode("inpt");
constexpr AudioPropertyScope kOutput = fourCharCode("outp");

// Polls pred until it holds or the deadline passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = 20s) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + deadline;
  // pred runs before the clock is looked at, so a condition that already holds returns without
  // sleeping and pred runs at least once. A slow pred, such as one that starts pactl, can overrun
  // the deadline, because time is checked only between two runs.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Counts listener calls made on the queue; the test thread waits for them.
// The listeners share the count, so one that runs after the test body (the
// model outlives it) finds it still there.
class CallCounter {
 public:
  // The lambda owns a share of both the count and the queue, so neither depends on the counter
  // object or the test's local variables still being there when a call arrives.
  AudioObjectModel::PropertyListener listener(std::shared_ptr<TaskQueue> queue) {
    return [state = state_, queue](std::span<const AudioPropertyAddress>) {
      const bool onQueue = queue->isCurrent();
      std::lock_guard lock(state->mutex);
      // Sticks at false: a single call off the queue is remembered however many correct calls
      // follow.
      state->onQueue = state->onQueue && onQueue;
      ++state->calls;
      state->changed.notify_all();
    };
  }
  int calls() {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  // Also true while no call has been made, so it proves something only after waitBeyond has seen
  // one.
  bool allOnQueue() {
    std::lock_guard lock(state_->mutex);
    return state_->onQueue;
  }
  // Waits for strictly more calls than count. Read calls() before causing the event: with 2 read
  // beforehand, waitBeyond(2) returns at the third call, and at once if that call came before the
  // wait began. Asking for "more" rather than an exact number allows one event to cause several
  // calls.
  bool waitBeyond(int count, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, deadline, [&] { return state_->calls > count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool onQueue = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A record stream of our own, for flags that parec cannot set.
class OwnRecordStream {
 public:
  // Each recorder has a connection of its own, so the server sees a separate client for each
  // appId. The lock is held from creating the stream until it is ready, since the callbacks run on
  // the connection's side.
  OwnRecordStream(const std::string& appId, const std::string& device, pa_stream_flags_t flags,
                  std::uint32_t rate = 48000)
      : connection_("tolvex-test-recorder", appId) {
    PulseConnection::Lock lock(connection_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    stream_ = pa_stream_new(connection_.context(), "test recording", &spec, nullptr);
    // A stream's state changes asynchronously; this signal is the counterpart of waitUntil below,
    // which tests the state.
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* connection) { static_cast<PulseConnection*>(connection)->signal(); },
        &connection_);
    pa_stream_set_read_callback(
        stream_,
        [](pa_stream* s, std::size_t, void*) {
          const void* data = nullptr;
          std::size_t bytes = 0;
          // The samples are thrown away, but they must be taken: peek returns the same fragment
          // again until it is dropped.
          while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0) {
            // Zero bytes means the buffer is empty, and then pa_stream_drop must not be called. A
            // hole in the recording has null data but a length above zero, so it is dropped like
            // ordinary data.
            if (bytes == 0) break;
            pa_stream_drop(s);
          }
        },
        nullptr);
    // A result of zero only says that the request was accepted; whether the server grants the
    // stream shows in the state awaited next.
    if (pa_stream_connect_record(stream_, device.c_str(), nullptr, flags) < 0) connection_.raise("record");
    connection_.waitUntil([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }, "record", stream_);
  }
  // The callbacks are cleared first, so that disconnecting cannot call back with a pointer to a
  // connection about to be destroyed. The lock is released at the end of this body, before
  // connection_ itself goes.
  ~OwnRecordStream() {
    PulseConnection::Lock lock(connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  PulseConnection connection_;
  pa_stream* stream_ = nullptr;
};

// The sound server is shared by the tests, while each test gets a new model with its own
// connection. A test that loads a module therefore has to unload it again.
class PulseObjectModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PulseServer::instance(); }

  PulseServer& server() { return PulseServer::instance(); }

  // parec on device, writing to /dev/null, with application.id = appId.
  std::unique_ptr<ChildProcess> record(const std::string& device, const std::string& appId) {
    // The recording lasts as long as the returned object: resetting the pointer is how a test
    // makes the client leave the server.
    return std::make_unique<ChildProcess>(
        findProgram("parec"),
        std::vector<std::string>{"--device=" + device, "--property=application.id=" + appId, "/dev/null"});
  }

  // Index of the source or sink called name, from pactl.
  std::uint32_t indexOf(const std::string& kind, const std::string& name) {
    // Each short line begins with the index and then the name, separated by white space; the
    // remaining fields are ignored.
    std::istringstream lines(server().pactl({"list", "short", kind}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::uint32_t index = 0;
      std::string field;
      fields >> index >> field;
      if (field == name) return index;
    }
    // ADD_FAILURE, because FAIL would need a function returning void. The test goes on with 0,
    // which may be a real index, but is already marked as failed.
    ADD_FAILURE() << "no " << kind << " named " << name;
    return 0;
  }

  // Asks for the size, then reads. The list can change in between: if 12 bytes were announced and
  // 8 are written, three slots shrink to two ids. A failed call gives an empty list, the same as a
  // list without entries.
  std::vector<AudioObjectID> list(AudioObjectID object, AudioPropertySelector selector) {
    std::uint32_t size = 0;
    if (model.propertyDataSize(object, {selector, kGlobal, 0}, size) != 0) return {};
    std::vector<AudioObjectID> ids(size / 4);
    std::uint32_t written = size;
    if (model.propertyData(object, {selector, kGlobal, 0}, written, ids.data()) != 0) return {};
    ids.resize(written / 4);
    return ids;
  }

  // Empty both when the read fails and when it succeeds without setting a text.
  std::optional<std::string> bundleId(AudioObjectID process) {
    PropertyString text;
    std::uint32_t size = sizeof text;
    if (model.propertyData(process, {kBundleId, kGlobal, 0}, size, &text) != 0 || !text) return std::nullopt;
    return *text;
  }

  // An empty result means that the read failed, which is different from a flag of 0; comparing
  // with 0u is false for a missing object.
  std::optional<std::uint32_t> flag(AudioObjectID object, AudioPropertySelector selector) {
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    if (model.propertyData(object, {selector, kGlobal, 0}, size, &value) != 0) return std::nullopt;
    return value;
  }

  // The process object whose identifier is appId, or 0.
  AudioObjectID processOf(const std::string& appId) {
    // The list is read anew on each call, so this can be polled. A client that leaves during the
    // walk yields no identifier and simply does not match.
    for (const auto process : list(kSystemObject, kProcessList)) {
      if (bundleId(process) == appId) return process;
    }
    return 0;
  }

  // The result is in bytes, not streams: 4 is one stream id, 0 is a device without streams in that
  // scope, and empty is a device that could not be read.
  std::optional<std::uint32_t> streamBytes(AudioObjectID device, AudioPropertyScope scope) {
    std::uint32_t size = 0;
    if (model.propertyDataSize(device, {kStreams, scope, 0}, size) != 0) return std::nullopt;
    return size;
  }

  PulseObjectModel model{"tolvex-test-model", "dev.tolvex.test-model"};
};

TEST_F(PulseObjectModelTest, ListsClientsAndDevicesInSeparateRanges) {
  const auto processes = list(kSystemObject, kProcessList);
  ASSERT_FALSE(processes.empty());
  for (const auto id : processes) {
    EXPECT_GE(id, kClientObjectBase);
    EXPECT_LT(id, kClientObjectBase + kObjectRangeSize);
  }
  EXPECT_NE(processOf("dev.tolvex.test-model"), 0u) << "our own connection is a client too";

  // A device's object id is the base of its range plus the server's index, so a source with index
  // 3 is kSourceObjectBase + 3. Sources and sinks need different bases because their indices may
  // coincide.
  const auto mic = kSourceObjectBase + indexOf("sources", PulseServer::kMic);
  const auto monitor = kSourceObjectBase + indexOf("sources", std::string(PulseServer::kSpeakers) + ".monitor");
  const auto speakers = kSinkObjectBase + indexOf("sinks", PulseServer::kSpeakers);
  const auto devices = list(kSystemObject, kDevices);
  for (const auto id : {mic, monitor, speakers}) {
    EXPECT_NE(std::find(devices.begin(), devices.end(), id), devices.end()) << std::hex << id;
  }

  EXPECT_EQ(streamBytes(mic, kInput), 4u);
  EXPECT_EQ(streamBytes(monitor, kInput), 0u) << "a monitor is no microphone";
  EXPECT_EQ(streamBytes(speakers, kInput), 0u);
  EXPECT_EQ(streamBytes(speakers, kOutput), 4u);
  EXPECT_EQ(streamBytes(kSourceObjectBase + 0xFFFFFF, kInput), std::nullopt) << "no such device";
}

TEST_F(PulseObjectModelTest, AClientRecordingTheMicIsCapturingInputUnderItsIdentifier) {
  auto caller = record(PulseServer::kMic, "org.example.Caller");
  auto monitorOnly = record(std::string(PulseServer::kSpeakers) + ".monitor", "org.example.MonitorOnly");
  // A level meter as mixers open one: peaks only, at a low rate (pavucontrol asks for 144 Hz).
  OwnRecordStream meter("org.example.Meter", PulseServer::kMic,
                        static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE), 144);
  // The constructors of meter and corked return only once their streams are ready, unlike parec,
  // which starts in its own time and has to be polled for.
  OwnRecordStream corked("org.example.Corked", PulseServer::kMic, PA_STREAM_START_CORKED);

  AudioObjectID callerProcess = 0;
  // The client can show up before its stream does, so both are polled together and the id is
  // looked up again each time.
  ASSERT_TRUE(eventually([&] {
    callerProcess = processOf("org.example.Caller");
    return callerProcess != 0 && flag(callerProcess, kRunningInput) == 1u;
  }));
  AudioObjectID monitorProcess = 0;
  ASSERT_TRUE(eventually([&] { return (monitorProcess = processOf("org.example.MonitorOnly")) != 0; }));
  // Its stream may still be on the way: wait until the server lists it, then look.
  ASSERT_TRUE(eventually([&] {
    return server().pactl({"list", "source-outputs"}).find("org.example.MonitorOnly") != std::string::npos;
  }));
  EXPECT_EQ(flag(monitorProcess, kRunningInput), 0u) << "recording a monitor is not using the mic";
  EXPECT_EQ(flag(processOf("org.example.Meter"), kRunningInput), 0u) << "a volume meter is not using the mic";
  EXPECT_EQ(flag(processOf("org.example.Corked"), kRunningInput), 0u) << "a corked stream records nothing";
  // Watching the server does not make the model itself a user of the microphone.
  EXPECT_EQ(flag(processOf("dev.tolvex.test-model"), kRunningInput), 0u);

  caller.reset();
  EXPECT_TRUE(eventually([&] { return processOf("org.example.Caller") == 0; }));
}

TEST_F(PulseObjectModelTest, TheMicRunsSomewhereWhileItIsRecorded) {
  const auto mic = kSourceObjectBase + indexOf("sources", PulseServer::kMic);
  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  CallCounter changes;
  // Registered before the baseline is taken, so the start of the recording cannot fall into a gap
  // without a listener.
  ASSERT_EQ(model.addPropertyListener(mic, {kRunningSomewhere, kGlobal, 0}, queue, changes.listener(queue)), 0);
  ASSERT_TRUE(eventually([&] { return flag(mic, kRunningSomewhere) == 0u; })) << "nobody records the mic yet";
  // Taken only once the mic is idle, so calls caused by an earlier recording winding down are not
  // counted as this one starting.
  const int before = changes.calls();

  auto caller = record(PulseServer::kMic, "org.example.Caller");
  EXPECT_TRUE(eventually([&] { return flag(mic, kRunningSomewhere) == 1u; }));
  EXPECT_TRUE(changes.waitBeyond(before));
  const int running = changes.calls();

  caller.reset();
  EXPECT_TRUE(eventually([&] { return flag(mic, kRunningSomewhere) == 0u; }));
  EXPECT_TRUE(changes.waitBeyond(running));
  EXPECT_TRUE(changes.allOnQueue()) << "listeners run on the queue they were registered with";
}

TEST_F(PulseObjectModelTest, ListenersHearClientsStreamsAndDevicesComeAndGo) {
  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  CallCounter processes;
  CallCounter devices;
  ASSERT_EQ(model.addPropertyListener(kSystemObject, {kProcessList, kGlobal, 0}, queue, processes.listener(queue)), 0);
  ASSERT_EQ(model.addPropertyListener(kSystemObject, {kDevices, kGlobal, 0}, queue, devices.listener(queue)), 0);

  const int beforeRecording = processes.calls();
  auto caller = record(PulseServer::kMic, "org.example.Caller");
  EXPECT_TRUE(processes.waitBeyond(beforeRecording));

  // A new baseline before each step, so that the wait after it needs a further call and is not met
  // by those already counted.
  const int beforeSink = devices.calls();
  const auto module = server().addNullSink("extra");
  EXPECT_TRUE(devices.waitBeyond(beforeSink));
  const int afterAdd = devices.calls();
  server().unloadModule(module);
  EXPECT_TRUE(devices.waitBeyond(afterAdd));
  EXPECT_TRUE(processes.allOnQueue());
  EXPECT_TRUE(devices.allOnQueue());
}

TEST_F(PulseObjectModelTest, ReadsAndRegistrationsOfWhatDoesNotExistFail) {
  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  CallCounter unused;
  const auto missingSource = kSourceObjectBase + 0xFFFFFF;
  EXPECT_EQ(model.addPropertyListener(missingSource, {kRunningSomewhere, kGlobal, 0}, queue, unused.listener(queue)),
            audio_status::badObject);
  // The selector itself is valid, as bundleId reads it from client objects; it is the system
  // object that does not have it.
  EXPECT_EQ(model.addPropertyListener(kSystemObject, {kBundleId, kGlobal, 0}, queue, unused.listener(queue)),
            audio_status::unknownProperty);
  EXPECT_EQ(model.addPropertyListener(0x7000'0000, {kRunningSomewhere, kGlobal, 0}, queue, unused.listener(queue)),
            audio_status::badObject);
  EXPECT_EQ(flag(missingSource, kRunningSomewhere), std::nullopt);
  EXPECT_EQ(bundleId(kClientObjectBase + 0xFFFFFF), std::nullopt);

  // The flag takes four bytes. A single value is refused when the buffer is too small, whereas a
  // list, further down, is shortened.
  std::uint32_t tooSmall = 2;
  std::uint32_t value = 0;
  EXPECT_EQ(model.propertyData(kSourceObjectBase + indexOf("sources", PulseServer::kMic),
                               {kRunningSomewhere, kGlobal, 0}, tooSmall, &value),
            audio_status::badPropertySize);

  // A list read into a smaller buffer is cut to it.
  const auto all = list(kSystemObject, kProcessList);
  ASSERT_GE(all.size(), 1u);
  AudioObjectID one = 0;
  std::uint32_t size = sizeof one;
  ASSERT_EQ(model.propertyData(kSystemObject, {kProcessList, kGlobal, 0}, size, &one), 0);
  EXPECT_EQ(size, sizeof one);
}

TEST_F(PulseObjectModelTest, WithoutAServerEveryReadSaysSoAndTheReasonIsKept) {
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + server().dir() + "/no-such-socket").c_str(), 1);
  // Built while the variable names a socket that does not exist, and the variable is restored
  // right after. The fixture's model was connected earlier and is not affected. Construction has
  // to succeed without a server; the failure shows in the reads.
  PulseObjectModel lonely("tolvex-test-model", "dev.tolvex.test-model");
  ::setenv("PULSE_SERVER", saved.c_str(), 1);

  std::uint32_t size = 0;
  EXPECT_EQ(lonely.propertyDataSize(kSystemObject, {kProcessList, kGlobal, 0}, size), audio_status::notRunning);
  EXPECT_NE(lonely.connectionError().find("Connection refused"), std::string::npos) << lonely.connectionError();
}

TEST_F(PulseObjectModelTest, ReconnectsAfterTheServerComesBackAndTellsItsListeners) {
  auto queue = std::make_shared<SerialQueue>("test.callwatch");
  CallCounter processes;
  ASSERT_EQ(model.addPropertyListener(kSystemObject, {kProcessList, kGlobal, 0}, queue, processes.listener(queue)), 0);

  server().restart();
  // Counted after restart() has returned, so calls made while the server went down do not satisfy
  // the wait below.
  const int afterRestart = processes.calls();
  std::uint32_t size = 0;
  // Reads may fail while the connection is being made again, hence the polling.
  EXPECT_TRUE(eventually([&] { return model.propertyDataSize(kSystemObject, {kProcessList, kGlobal, 0}, size) == 0; }));
  EXPECT_TRUE(processes.waitBeyond(afterRestart)) << "told once reconnected";

  // And the listener works on the new connection.
  const int beforeRecording = processes.calls();
  // The listener is not registered a second time: the registration made before the restart has to
  // carry over.
  auto caller = record(PulseServer::kMic, "org.example.Caller");
  EXPECT_TRUE(processes.waitBeyond(beforeRecording));
  EXPECT_TRUE(model.connectionError().empty());
}

}  // namespace
}  // namespace tolvex::pulse
