// SPDX-License-Identifier: MIT
#include "backends/pulse/SoundServer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

#include "backends/pulse/PulseConnection.h"
#include "services/ServiceError.h"
#include "services/events/Output.h"

namespace tolvex::pulse {

// Keeps one shared link to the sound server and passes its events to the registered clients. A
// link is made under mutex_, by a caller that needs one or by the maintenance queue, and replaces
// the old one only once it has connected. Events and losses arrive on the link's loop thread,
// which takes only clientsMutex_. A loss there starts a single chain of delayed retries, which
// ends when a link is live or no client is left.
std::shared_ptr<SoundServer> SoundServer::make(ServerOptions options) {
  return std::shared_ptr<SoundServer>(new SoundServer(std::move(options)));
}

// maintenanceQueue_ keeps the plain pointer because unique_ptr::reset() clears maintenance_ before
// destroying the queue, and a task still finishing then may post again.
SoundServer::SoundServer(ServerOptions options)
    : options_(std::move(options)),
      maintenance_(std::make_unique<SerialQueue>("dev.tolvex.pulse-server")),
      maintenanceQueue_(maintenance_.get()) {}

SoundServer::~SoundServer() {
  {
    // With the list emptied first, a loss from here on reaches no client and schedules no retry.
    std::lock_guard guard(clientsMutex_);
    clients_.clear();
  }
  maintenance_.reset();  // finishes an attempt under way, drops the rest
  std::lock_guard guard(mutex_);
  link_.reset();
}

bool SoundServer::liveLocked() const {
  if (!link_) return false;
  PulseConnection::Lock lock(*link_);
  return link_->isReady();
}

// mutex_ stays held while connecting, so callers that arrive together wait and share one link.
std::shared_ptr<PulseConnection> SoundServer::connection() {
  std::lock_guard guard(mutex_);
  if (liveLocked()) return link_;
  return connectLocked();
}

std::shared_ptr<PulseConnection> SoundServer::currentLink() const {
  std::lock_guard guard(mutex_);
  return link_;
}

std::shared_ptr<PulseConnection> SoundServer::liveConnection() const {
  std::lock_guard guard(mutex_);
  return liveLocked() ? link_ : nullptr;
}

std::shared_ptr<PulseConnection> SoundServer::connectLocked() {
  auto link =
      std::make_shared<PulseConnection>(options_.appName, options_.appId, options_.connectTimeout, options_.server);
  // A failed connect throws before link_ is replaced, so the dead link stays and a later success
  // still counts as a return.
  const bool again = link_ != nullptr;
  {
    PulseConnection::Lock lock(*link);
    PulseConnection* raw = link.get();
    link->setStateHandler([this, raw](int state) {
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) onLost(raw);
    });
    unsigned mask = PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK;
    if (options_.watchesClients) mask |= PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT;
    try {
      link->subscribe(mask, [this, raw](std::uint32_t event, std::uint32_t index) {
        // Facility and type share one number: 0x21 splits into facility 1 (source) and type 0x20
        // (removed).
        dispatch(*raw, event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK, event & PA_SUBSCRIPTION_EVENT_TYPE_MASK, index);
      });
    } catch (const ServiceError& e) {
      // Recording still works; it only does not hear of device changes.
      log(std::string("WARN ") + e.what());
    }
  }
  // The old link is gone from here on (its clients dropped what they had on
  // it when it was lost); this thread is not its loop thread.
  link_ = link;
  ++linksMade_;
  if (again) {
    PulseConnection::Lock lock(*link);
    std::lock_guard clients(clientsMutex_);
    for (Client* client : clients_) client->back(link);
  }
  return link;
}

void SoundServer::addClient(Client* client) {
  {
    // Registered before the link is checked: a loss after this reaches the client through onLost,
    // an earlier one shows in the check below.
    std::lock_guard guard(clientsMutex_);
    clients_.push_back(client);
  }
  // A client that arrives while the link is down wants it back.
  bool live = false;
  {
    std::lock_guard guard(mutex_);
    live = liveLocked();
    if (live || link_ == nullptr) return;  // nothing lost yet: connection() will connect
  }
  scheduleReconnect(options_.firstRetry);
}

void SoundServer::removeClient(Client* client) {
  // Callbacks run with this mutex held, so taking it waits for one under way.
  std::lock_guard guard(clientsMutex_);
  std::erase(clients_, client);
}

void SoundServer::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  maintenanceQueue_->postAfter(delay, std::move(task));
}

int SoundServer::linksMade() const {
  std::lock_guard guard(mutex_);
  return linksMade_;
}

void SoundServer::dispatch(PulseConnection& link, std::uint32_t facility, std::uint32_t type, std::uint32_t index) {
  std::lock_guard guard(clientsMutex_);
  for (Client* client : clients_) client->serverEvent(link, facility, type, index);
}

void SoundServer::onLost(PulseConnection* link) {
  std::lock_guard guard(clientsMutex_);
  for (Client* client : clients_) client->lost(*link);
  if (!clients_.empty()) scheduleReconnect(options_.firstRetry);
}

void SoundServer::scheduleReconnect(std::chrono::milliseconds delay) {
  // The flag stays set through the whole chain of retries, so further losses add no second chain.
  if (retrying_.exchange(true)) return;
  maintenanceQueue_->postAfter(delay, [this, delay] { reconnect(delay); });
}

void SoundServer::reconnect(std::chrono::milliseconds delay) {
  bool anyClient = false;
  {
    // Released again before mutex_ is taken, as the lock order puts clientsMutex_ last.
    std::lock_guard guard(clientsMutex_);
    anyClient = !clients_.empty();
  }
  std::lock_guard guard(mutex_);
  if (!anyClient || liveLocked()) {
    retrying_ = false;
    return;
  }
  try {
    connectLocked();
    retrying_ = false;
  } catch (const ServiceError&) {
    // With the default options the waits run 250, 500, 1000, 2000 and 4000 ms, then stay at 4000.
    const auto next = std::min(delay * 2, options_.longestRetry);
    maintenanceQueue_->postAfter(next, [this, next] { reconnect(next); });
  }
}

}  // namespace tolvex::pulse
