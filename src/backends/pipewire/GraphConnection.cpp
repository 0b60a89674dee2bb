// SPDX-License-Identifier: MIT
#include "backends/pipewire/GraphConnection.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace tolvex::pipewire {

namespace {

// Shares one live PipeWire connection among its callers and lets it go with the last of them.
// Callbacks on PipeWire's loop thread fill the node table, tell observers about links and raise
// the synced and broken flags; other threads must hold Lock to touch that state. connect() listens
// to the registry before it waits in sync(), so the nodes already present are known when get()
// returns. A lost server marks the connection broken, and the next get() builds a new one.
constexpr int kAnswerSeconds = 3;

std::mutex& linkMutex() {
  static std::mutex mutex;
  return mutex;
}

// Weak, so this entry keeps no connection open. Guarded by linkMutex().
std::weak_ptr<GraphConnection>& currentLink() {
  static std::weak_ptr<GraphConnection> link;
  return link;
}

}  // namespace

// PipeWire links these hooks into its listener lists, so they must stay in place until they are
// removed.
struct GraphConnection::Hooks {
  spa_hook core{};
  spa_hook registry{};
};

struct GraphConnection::Callbacks {
  static void onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<GraphConnection*>(data);
    // The sequence number must match the latest request, so a late answer to a round that timed
    // out isn't taken for the current one.
    if (id == PW_ID_CORE && seq == self->pendingSync_) {
      self->synced_ = true;
      pw_thread_loop_signal(self->loop_, false);
    }
  }
  static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<GraphConnection*>(data);
    // The link itself failing (the server went away) breaks every stream on it.
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->broken_ = true;
      // Wakes sync() at once instead of letting it run to its deadline.
      pw_thread_loop_signal(self->loop_, false);
    }
  }
  // Called for objects that exist when the registry is bound and for later ones. Nodes are
  // remembered by id; links are only passed on to the observers.
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    auto* self = static_cast<GraphConnection*>(data);
    if (!props) return;
    if (std::string_view(type) == PW_TYPE_INTERFACE_Node) {
      if (const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME)) self->nodes_[id] = name;
      return;
    }
    if (std::string_view(type) != PW_TYPE_INTERFACE_Link) return;
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    if (!output || !input) return;
    // Link properties carry the node ids as decimal text.
    const auto from = static_cast<std::uint32_t>(std::strtoul(output, nullptr, 10));
    const auto to = static_cast<std::uint32_t>(std::strtoul(input, nullptr, 10));
    // A copy: an observer may remove itself.
    const auto observers = self->linkObservers_;
    // Runs on the loop thread with its lock held, so an observer that blocks holds up everyone
    // waiting for Lock.
    for (const auto& [token, observer] : observers) observer(from, to);
  }
  // Called for objects of other types too; erasing an id that isn't in the table does nothing.
  static void onGlobalRemove(void* data, std::uint32_t id) { static_cast<GraphConnection*>(data)->nodes_.erase(id); }
};

namespace {

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = &GraphConnection::Callbacks::onCoreDone;
  events.error = &GraphConnection::Callbacks::onCoreError;
  return events;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = &GraphConnection::Callbacks::onGlobal;
  events.global_remove = &GraphConnection::Callbacks::onGlobalRemove;
  return events;
}();

}  // namespace

GraphConnection::Lock::Lock(GraphConnection& link) : link_(link) { pw_thread_loop_lock(link_.loop_); }
GraphConnection::Lock::~Lock() { pw_thread_loop_unlock(link_.loop_); }

// The mutex is held throughout, so two callers can't both build a connection. The names matter
// only when a new one is made. On failure the result is null, with the reason in why if given.
std::shared_ptr<GraphConnection> GraphConnection::get(const std::string& appName, const std::string& appId,
                                                      std::string* why) {
  std::lock_guard guard(linkMutex());
  if (auto link = currentLink().lock()) {
    Lock lock(*link);
    // Holders of a broken connection keep it until they release it; new callers get a fresh one.
    if (!link->broken_) return link;
  }
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  std::shared_ptr<GraphConnection> link(new GraphConnection());
  if (!link->connect(appName, appId, why)) return nullptr;
  currentLink() = link;
  return link;
}

// May stop after any step, leaving later members unset; the destructor takes down just what
// exists.
bool GraphConnection::connect(const std::string& appName, const std::string& appId, std::string* why) {
  hooks_ = std::make_unique<Hooks>();
  loop_ = pw_thread_loop_new("tolvex-graph", nullptr);
  if (!loop_) {
    if (why) *why = std::string("no PipeWire loop: ") + std::strerror(errno);
    return false;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_ || pw_thread_loop_start(loop_) < 0) {
    if (why) *why = std::string("no PipeWire context: ") + std::strerror(errno);
    return false;
  }
  // The loop thread is already running. Holding its lock from here keeps callbacks out until
  // sync() waits, by which time both listeners are in place.
  Lock lock(*this);
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, appName.c_str(), PW_KEY_APP_ID, appId.c_str(), nullptr);
  core_ = pw_context_connect(context_, props, 0);  // takes props
  if (!core_) {
    if (why) *why = std::string("couldn't connect to PipeWire: ") + std::strerror(errno);
    return false;
  }
  pw_core_add_listener(core_, &hooks_->core, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (!registry_) {
    if (why) *why = std::string("no PipeWire registry: ") + std::strerror(errno);
    return false;
  }
  pw_registry_add_listener(registry_, &hooks_->registry, &kRegistryEvents, this);
  // The server answers in order, so its reply to this request comes after the announcements of
  // existing objects.
  if (!sync()) {
    if (why) *why = "PipeWire did not answer";
    return false;
  }
  return true;
}

GraphConnection::~GraphConnection() {
  if (!loop_) return;
  if (context_) {
    {
      Lock lock(*this);
      if (registry_) {
        spa_hook_remove(&hooks_->registry);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      }
      if (core_) {
        spa_hook_remove(&hooks_->core);
        pw_core_disconnect(core_);
      }
    }
    // Runs after the lock's scope has closed: stopping joins the loop thread, which may need the
    // lock to finish.
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
  }
  pw_thread_loop_destroy(loop_);
}

// Call with Lock held: the wait releases it so that callbacks can run, then takes it back. False
// means a broken connection or no answer in time.
bool GraphConnection::sync() {
  synced_ = false;
  pendingSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  // An absolute deadline, so other wake-ups in the loop don't extend the three seconds.
  pw_thread_loop_get_time(loop_, &deadline, std::int64_t{kAnswerSeconds} * SPA_NSEC_PER_SEC);
  while (!synced_ && !broken_) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
  return synced_;
}

// Call with Lock held. An unknown id gives an empty string.
std::string GraphConnection::nodeName(std::uint32_t id) const {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? std::string() : found->second;
}

int GraphConnection::addLinkObserver(LinkObserver observer) {
  // Tokens only count up, so removing an observer doesn't free its number for another.
  const int token = nextObserver_++;
  linkObservers_.emplace(token, std::move(observer));
  return token;
}

void GraphConnection::removeLinkObserver(int token) { linkObservers_.erase(token); }

bool GraphConnection::hasNode(const std::string& name) {
  // The round trip brings in nodes announced just before the call. False can also mean that the
  // server didn't answer.
  if (broken_ || !sync()) return false;
  for (const auto& [id, node] : nodes_) {
    if (node == name) return true;
  }
  return false;
}

}  // namespace tolvex::pipewire
