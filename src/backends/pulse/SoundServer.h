// SPDX-License-Identifier: MIT
#pragma once
// The one connection of a process to the sound server, shared by everything
// that records or watches (microphone, system audio, ...), with one reconnect
// policy.
//
// - connection() gives the live link (a PulseConnection: a libpulse loop
//   thread and its context), making it first when there is none. A link that
//   failed is replaced, never revived.
// - Clients that follow the server's state register a Client. While any is
//   registered and the link is lost, a maintenance thread reconnects with
//   backoff (firstRetry doubling up to longestRetry).
// - Client callbacks run with the link's loop lock held: serverEvent() and
//   lost() on that link's loop thread, back() on the maintenance thread right
//   after a new link came up. They must not block and must not call into the
//   SoundServer (they may use the link they are given and post elsewhere).
// - Once removeClient() returns no callback of that client runs or will run.
// - The server's events arrive as (facility, type, index) of libpulse's
//   subscription event split in two; the mask covers the server, sources and
//   sinks, and clients and record streams too when watchesClients is set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/runloop/AsioQueue.h"

namespace tolvex::pulse {

class PulseConnection;

struct ServerOptions {
  std::string appName = "tolvex-capture";
  std::string appId = "dev.tolvex.capture";
  std::string server;  // empty: the default server (PULSE_SERVER, else the user's)
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(3);
  std::chrono::milliseconds firstRetry = std::chrono::milliseconds(250);
  std::chrono::milliseconds longestRetry = std::chrono::seconds(4);
  // How long a lost link may take to come back before clients give up on it.
  std::chrono::milliseconds gracePeriod = std::chrono::seconds(10);
  // Also hear of clients and record streams coming, going and (un)corking.
  bool watchesClients = false;
};

class SoundServer : public std::enable_shared_from_this<SoundServer> {
 public:
  class Client {
   public:
    virtual ~Client() = default;
    // facility and type are PA_SUBSCRIPTION_EVENT_* values.
    virtual void serverEvent(PulseConnection& link, std::uint32_t facility, std::uint32_t type,
                             std::uint32_t index) = 0;
    // The link failed; the client drops what it had on it.
    virtual void lost(PulseConnection& link) = 0;
    // A new link is up after a loss.
    virtual void back(const std::shared_ptr<PulseConnection>& link) = 0;
  };

  static std::shared_ptr<SoundServer> make(ServerOptions options = {});
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  const ServerOptions& options() const { return options_; }

  // The live link, connected now when there is none. Throws ServiceError
  // (the connect failure's text). Not from a client callback.
  std::shared_ptr<PulseConnection> connection();

  // The link as it is (live or not, or none), never connecting. Not from a
  // client callback.
  std::shared_ptr<PulseConnection> currentLink() const;

  // The link when it is up; nullptr otherwise. Never connects.
  std::shared_ptr<PulseConnection> liveConnection() const;

  // Not from a client callback. The client must outlive its registration.
  void addClient(Client* client);
  void removeClient(Client* client);

  // Runs task on the maintenance thread after delay (grace timers and such).
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task);

  // Times the link was (re)made; for tests and diagnostics.
  int linksMade() const;

 private:
  explicit SoundServer(ServerOptions options);

  // mutex_ held.
  std::shared_ptr<PulseConnection> connectLocked();
  bool liveLocked() const;

  // Loop thread of link.
  void onLost(PulseConnection* link);
  void dispatch(PulseConnection& link, std::uint32_t facility, std::uint32_t type, std::uint32_t index);

  // Maintenance thread.
  void scheduleReconnect(std::chrono::milliseconds delay);
  void reconnect(std::chrono::milliseconds delay);

  const ServerOptions options_;

  // Lock order: mutex_, then a link's loop lock, then clientsMutex_. Loop
  // threads never take mutex_.
  mutable std::mutex mutex_;  // the link
  std::shared_ptr<PulseConnection> link_;
  int linksMade_ = 0;
  std::atomic<bool> retrying_{false};

  std::mutex clientsMutex_;  // after a loop lock, never before
  std::vector<Client*> clients_;

  // Last: its thread ends before the state its work touches goes away.
  std::unique_ptr<SerialQueue> maintenance_;
  SerialQueue* const maintenanceQueue_;  // maintenance_, also while it is being destroyed
};

}  // namespace tolvex::pulse
