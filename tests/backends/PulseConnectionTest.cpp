// SPDX-License-Identifier: MIT
// The sound-server connection against the private test server.
#include "backends/pulse/PulseConnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "services/ServiceError.h"
#include "support/PulseServer.h"

namespace tolvex::pulse {
namespace {

using test::PulseServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Collects values from the sound-server thread; the test thread waits for them.
template <typename T>
class Inbox {
 public:
  // Wakes every waiter, since each may be looking for a different value.
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds deadline = 20s) {
    // Looks through everything received so far, so a value that came before the call counts too.
    // Values are never removed, which means a predicate must tell the awaited value from earlier
    // ones. It runs with the mutex held and must not call back into the inbox.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      for (const auto& v : values_) {
        if (pred(v)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

class PulseConnectionTest : public ::testing::Test {
 protected:
  // Gets the server up before the first test opens a connection to it.
  static void SetUpTestSuite() { PulseServer::instance(); }
};

TEST_F(PulseConnectionTest, ConnectsAndReadsTheServersDefaults) {
  PulseConnection connection("tolvex-test", "dev.tolvex.test");
  // Held for the rest of the test, as the calls below work on state shared with the sound-server
  // thread. Declared after the connection, it is released before the connection is destroyed.
  PulseConnection::Lock lock(connection);
  EXPECT_TRUE(connection.isReady());
  const auto defaults = connection.serverDefaults();
  EXPECT_EQ(defaults.sinkName, PulseServer::kSpeakers);
  EXPECT_EQ(defaults.sourceName, PulseServer::kMic);
}

TEST_F(PulseConnectionTest, ShowsItsApplicationNameAndIdToTheServer) {
  PulseConnection connection("tolvex-name-check", "dev.tolvex.namecheck");
  // pactl asks as a separate client, so this shows what the server was told and not what the
  // connection remembers. The connection must stay open meanwhile, or the server would no longer
  // list it.
  const auto clients = PulseServer::instance().pactl({"list", "clients"});
  EXPECT_THAT(clients, HasSubstr("application.name = \"tolvex-name-check\""));
  EXPECT_THAT(clients, HasSubstr("application.id = \"dev.tolvex.namecheck\""));
}

TEST_F(PulseConnectionTest, UnreachableServerRaisesTheLibrarysText) {
  try {
    // The explicit address overrides the test server, and the constructor itself is expected to
    // throw.
    PulseConnection connection("tolvex-test", "dev.tolvex.test", 5s, "unix:/nonexistent/tolvex/native");
    FAIL() << "connected to a server that does not exist";
  } catch (const ServiceError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Couldn't connect to the sound server: "));
    // Taking the expected words from pa_strerror keeps the test independent of the library's
    // wording and language.
    EXPECT_THAT(e.what(), HasSubstr(pa_strerror(PA_ERR_CONNECTIONREFUSED)));
  }
}

TEST_F(PulseConnectionTest, WaitGivesUpAtItsDeadline) {
  PulseConnection connection("tolvex-test", "dev.tolvex.test");
  PulseConnection::Lock lock(connection);
  try {
    // The condition can never hold, so only the 200 ms deadline can end this wait. No stream is
    // involved, hence the null.
    connection.waitUntil([] { return false; }, "Waiting for nothing", nullptr, 200ms);
    FAIL() << "a wait for something that never happens returned";
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Waiting for nothing: ") + pa_strerror(PA_ERR_TIMEOUT));
  }
  // The connection is still usable after a wait that timed out.
  EXPECT_EQ(connection.serverDefaults().sinkName, PulseServer::kSpeakers);
}

TEST_F(PulseConnectionTest, SubscriptionDeliversServerEvents) {
  PulseConnection connection("tolvex-test", "dev.tolvex.test");
  Inbox<std::pair<std::uint32_t, std::uint32_t>> events;
  {
    // The lock ends with this block. Events arrive on the sound-server thread, which must be free
    // to run while the test thread waits for them.
    PulseConnection::Lock lock(connection);
    connection.subscribe(PA_SUBSCRIPTION_MASK_SINK, [&](std::uint32_t type, std::uint32_t index) {
      events.add({type, index});
    });
  }
  const auto module = PulseServer::instance().addNullSink("subscribed");
  EXPECT_TRUE(events.waitFor([](const auto& e) {
    // The event word packs the facility and the kind of change into separate bits, so each is
    // masked out and compared. Testing for set bits would not work: a new sink is 0 in both parts,
    // while a removed sink is 0x20.
    return (e.first & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK &&
           (e.first & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW;
  }));
  // The earlier event is still in the inbox, so the next predicate asks for a removal, which the
  // new-sink event cannot satisfy.
  PulseServer::instance().unloadModule(module);
  EXPECT_TRUE(events.waitFor(
      [](const auto& e) { return (e.first & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE; }));
}

TEST_F(PulseConnectionTest, ServerLossIsReportedAndEndsWaitsWithTheLibrarysText) {
  auto connection = std::make_unique<PulseConnection>("tolvex-test", "dev.tolvex.test");
  Inbox<pa_context_state_t> states;
  {
    PulseConnection::Lock lock(*connection);
    // Set before the server is killed, so that the change to the failed state cannot be missed.
    connection->setStateHandler([&](int state) { states.add(static_cast<pa_context_state_t>(state)); });
  }
  PulseServer::instance().killServer();
  // Waiting for the failed state first makes the checks below certain to meet a dead connection,
  // not one that is about to notice.
  EXPECT_TRUE(states.waitFor([](pa_context_state_t s) { return s == PA_CONTEXT_FAILED; }));
  {
    PulseConnection::Lock lock(*connection);
    EXPECT_FALSE(connection->isReady());
    try {
      // Has to throw at once or at its deadline; returning defaults would mean stale data.
      connection->serverDefaults();
      FAIL() << "a query on a dead connection returned";
    } catch (const ServiceError& e) {
      EXPECT_THAT(e.what(), HasSubstr(pa_strerror(PA_ERR_CONNECTIONTERMINATED)));
    }
  }
  // The old connection goes before the server returns. What follows shows that a fresh one works,
  // and later tests find a running server again.
  connection.reset();
  PulseServer::instance().restart();
  PulseConnection again("tolvex-test", "dev.tolvex.test");
  PulseConnection::Lock lock(again);
  EXPECT_TRUE(again.isReady());
}

}  // namespace
}  // namespace tolvex::pulse
