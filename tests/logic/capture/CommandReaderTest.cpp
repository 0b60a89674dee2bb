// SPDX-License-Identifier: MIT
#include "logic/capture/CommandReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/runloop/AsioQueue.h"
#include "support/EventPipe.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// Records every call with where it ran; salvage can be held at a gate.
class RecordingCommands final : public CaptureCommands {
 public:
  // Only a reference is kept, so the queue has to outlive this object.
  explicit RecordingCommands(const TaskQueue& mainQueue) : mainQueue_(mainQueue) {}

  void start(const Layout& layout) override { record("start " + layout.micFile().string(), mainQueue_.isCurrent()); }
  void stop() override { record("stop", mainQueue_.isCurrent()); }
  void exit() override { record("exit", mainQueue_.isCurrent()); }
  // Unlike the other calls, this one blocks its caller while the gate is closed, and it records
  // its begin and end separately so that a test can see what happened in between.
  void salvage(const Layout& layout) override {
    const bool onMain = mainQueue_.isCurrent();
    record("salvage-begin " + layout.wavFile().string(), !onMain);
    // Taken only after record has returned, because record locks the same non-recursive mutex.
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so openGate and waitFor can still get in. With the gate open, as
    // it is by default, this passes straight through.
    changed_.wait(lock, [this] { return gateOpen_; });
    // Pushed directly because record would lock the mutex already held here.
    calls_.push_back("salvage-end");
    changed_.notify_all();
  }

  // Call it before the reader starts, or salvage may already have passed the gate. Nobody needs
  // waking, since closing cannot satisfy a waiter.
  void closeGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = false;
  }
  void openGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  // Waits until count calls have been recorded; returns them all.
  std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    // After the deadline the calls so far are returned all the same, so a missing call shows up as
    // a failed comparison instead of a hang.
    changed_.wait_for(lock, deadline, [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::vector<std::string> wrongThread() {
    std::lock_guard lock(mutex_);
    return wrongThread_;
  }

 private:
  // rightThread: start, stop and exit belong on the main queue, salvage off it.
  void record(std::string call, bool rightThread) {
    std::lock_guard lock(mutex_);
    // Copied here before the next line moves the string away.
    if (!rightThread) wrongThread_.push_back(call);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  const TaskQueue& mainQueue_;
  // Guards calls_, wrongThread_ and gateOpen_, which the reader, main queue and test threads
  // share.
  std::mutex mutex_;
  // Serves both salvage waiting for the gate and waitFor waiting for a count, hence notify_all:
  // notify_one could wake the wrong waiter.
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::string> wrongThread_;
  bool gateOpen_ = true;
};

// A reader on a pipe, a served main queue, and the events it emits.
class CommandReaderTest : public ::testing::Test {
 protected:
  // The main queue is served from here on, but the reader waits for startReader, so a test can
  // close the gate first. The pipe is made before any thread, so a throw leaves no joinable thread
  // behind.
  CommandReaderTest() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    input_ = fds[0];
    feed_ = fds[1];
    reader_ = std::make_unique<CommandReader>(input_, queue_, commands_);
    mainThread_ = std::thread([this] { queue_.run(); });
  }
  // The order matters: closing the write end gives the reader its end of input, without which the
  // join could block forever. The queue stops after that, and the read end is closed once both
  // threads are done.
  ~CommandReaderTest() override {
    closeFeed();
    if (readerThread_.joinable()) readerThread_.join();
    queue_.stop();
    mainThread_.join();
    ::close(input_);
  }

  void startReader() {
    readerThread_ = std::thread([this] { reader_->run(); });
  }
  // A failed ASSERT leaves only this function, not the test that called it.
  void feed(const std::string& bytes) { ASSERT_EQ(::write(feed_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // The -1 makes a second call harmless. The destructor always calls this, often after the test
  // has, and closing the old number again could hit a reused descriptor.
  void closeFeed() {
    if (feed_ >= 0) ::close(feed_);
    feed_ = -1;
  }

  test::EventPipe events_;
  MainQueue queue_;
  // Declared after queue_, which it refers to, and before reader_, which is given both;
  // destruction runs in reverse.
  RecordingCommands commands_{queue_};
  int input_ = -1;
  int feed_ = -1;
  std::unique_ptr<CommandReader> reader_;
  std::thread mainThread_;
  std::thread readerThread_;
};

TEST_F(CommandReaderTest, CommandsReachTheMainQueueInOrderAndEndOfInputExits) {
  startReader();
  feed(
      "{\"cmd\":\"start\",\"dir\":\"/d\",\"meetingId\":\"a\"}\n"
      "{\"cmd\":\"stop\"}\r\n"
      "{\"cmd\":\"start\",\"dir\":\"/d\",\"meetingId\":\"b\"}\n"
      "{\"cmd\":\"quit\"}\n"
      "{\"cmd\":\"stop\"}");  // last line without a line feed
  closeFeed();
  // Five lines give six calls: quit yields an exit without ending the reading, and the end of
  // input adds another.
  const auto calls = commands_.waitFor(6);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"start /d/a-mic.caf", "stop", "start /d/b-mic.caf", "exit", "stop", "exit"}));
  EXPECT_TRUE(commands_.wrongThread().empty());
  // No waiting is needed: the final exit comes from the end of input, after every line has been
  // handled.
  EXPECT_FALSE(events_.readLine(0ms)) << "no protocol error expected";
}

TEST_F(CommandReaderTest, BadLinesGetProtocolErrorsAndReadingGoesOn) {
  startReader();
  // Seven of the eight lines are refused with one event each, the empty first line included; only
  // the last becomes a call.
  feed(
      "\n"
      "[1,2]\r\n"
      "{\"cmd\":\"START\"}\n"
      "{\"cmd\":\"start\",\"dir\":5,\"meetingId\":\"m\"}\n"
      "{\"cmd\":\"salvage\",\"dir\":\"/d\"}\n"
      "{\"cmd\":\"start\",\"dir\":\"/d\",\"meetingId\":\"../m\"}\n"
      "{\"cmd\":\"st\xff\"}\n"
      "{\"cmd\":\"stop\"}\n");
  closeFeed();
  const auto calls = commands_.waitFor(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "exit"}));
  const char* expected[] = {
      R"({"event":"error","source":"protocol","message":"Unparseable command line."})",
      R"({"event":"error","source":"protocol","message":"Unparseable command line."})",
      R"({"event":"error","source":"protocol","message":"Unknown command: START"})",
      R"({"event":"error","source":"protocol","message":"start needs dir and meetingId"})",
      R"({"event":"error","source":"protocol","message":"salvage needs dir and meetingId"})",
      R"({"event":"error","source":"protocol","message":"meetingId must stay inside dir: no absolute path or \"..\" component"})",
      R"({"event":"error","source":"protocol","message":"Unparseable command line."})",
  };
  for (const char* line : expected) EXPECT_EQ(events_.readLine(), line);
}

TEST_F(CommandReaderTest, SalvageRunsOnTheReaderBeforeTheNextLineIsRead) {
  commands_.closeGate();
  startReader();
  // All three lines go in with one write, so quit is already there to be read while salvage is
  // held. Had the reader gone on, "exit" could land between salvage-begin and salvage-end.
  feed("{\"cmd\":\"salvage\",\"dir\":\"/d\",\"meetingId\":\"m\"}\n{\"cmd\":\"quit\"}\n{\"cmd\":\"nope\"}\n");
  // Makes sure that salvage has begun before the gate opens.
  ASSERT_EQ(commands_.waitFor(1).size(), 1u);
  commands_.openGate();
  closeFeed();
  const auto calls = commands_.waitFor(4);
  EXPECT_EQ(calls, (std::vector<std::string>{"salvage-begin /d/m.wav", "salvage-end", "exit", "exit"}));
  EXPECT_TRUE(commands_.wrongThread().empty());
  // The line read after "quit" was still handled.
  EXPECT_EQ(events_.readLine(), R"({"event":"error","source":"protocol","message":"Unknown command: nope"})");
}

TEST_F(CommandReaderTest, LinesSplitAcrossReadsAndLongLinesStayWhole) {
  startReader();
  // Longer than the 65536 bytes a Linux pipe holds by default, so the line cannot sit in the pipe
  // whole.
  const std::string longId(100000, 'x');
  const std::string line = "{\"cmd\":\"start\",\"dir\":\"/d\",\"meetingId\":\"" + longId + "\"}\r\n";
  std::thread writer([&] {
    // The line has 100043 bytes, which makes 129 writes, the last one of 587 bytes because substr
    // stops at the end.
    for (std::size_t at = 0; at < line.size(); at += 777) feed(line.substr(at, 777));
    // These cuts fall inside a word and between the carriage return and the line feed.
    feed("{\"cmd\":\"st");
    feed("op\"}\r");
    feed("\n");
    closeFeed();
  });
  const auto calls = commands_.waitFor(3);
  // Joined before line goes out of scope, which the thread uses by reference, and before the
  // destructor touches feed_, which the thread changes.
  writer.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"start /d/" + longId + "-mic.caf", "stop", "exit"}));
}

TEST_F(CommandReaderTest, EmptyInputExitsAtOnce) {
  startReader();
  closeFeed();
  EXPECT_EQ(commands_.waitFor(1), std::vector<std::string>{"exit"});
}

}  // namespace
}  // namespace tolvex
