// SPDX-License-Identifier: MIT
// Microphone clients on the sound server.
//
// - A client captures the microphone while it has an uncorked record stream
//   on a source that is not a sink's monitor, and that stream is not a level
//   meter (a PA_STREAM_PEAK_DETECT stream, as mixers and settings panels open
//   one). Other clients cannot see that flag itself. What they see: PulseAudio
//   reports "peaks" as the stream's resample method whenever the meter's rate
//   differs from the source's (meters ask for a low rate: pavucontrol 25 Hz);
//   PipeWire's pulse server sets "stream.monitor" = "true". A meter at the
//   source's own rate shows "copy" and looks like any recorder.
// - A client's identifier is ClientIdentity's; empty when it has none.
// - Microphones are the sources that are not monitors, numbered by their
//   server index; one runs while its state is RUNNING.
// - Notices come from one server subscription: clients on clients coming and
//   going and on every record-stream event (new, removed, corked or uncorked:
//   a client's input state has no event of its own, and apps often stay
//   connected between calls); microphones on sources coming and going;
//   running when a watched source's RUNNING state really changes (volume and
//   port changes are filtered out), or it goes.
// - Every read asks the server afresh (a few round trips on a local socket).
//   The connection is a SoundServer's, with its reconnect policy: when the
//   server goes away, reads answer as the contract says for an unreachable
//   server until the link is back; after a reconnection every notice is
//   posted once. A server never reached yet is tried by reads, at most once a
//   second.
#include "backends/pulse/PulseMicrophoneClients.h"

#include <pulse/pulseaudio.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "backends/pulse/ClientIdentity.h"
#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/SoundServer.h"
#include "services/ServiceError.h"

namespace tolvex::pulse {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kReconnectInterval = std::chrono::seconds(1);

struct RecordStream {
  std::uint32_t client = PA_INVALID_INDEX;
  std::uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
  bool levelMeter = false;
};

struct Source {
  std::uint32_t index = PA_INVALID_INDEX;
  bool isMonitor = false;
  bool running = false;
};

// Collects what a list callback hands over until the end of the list, then wakes the waiter.
template <typename Item>
struct Collect {
  PulseConnection* connection;
  std::vector<Item> items;
};

template <typename Item, typename Info, typename Convert>
void collectItem(const Info* info, int eol, void* userdata, Convert convert) {
  auto* collect = static_cast<Collect<Item>*>(userdata);
  if (eol == 0 && info) collect->items.push_back(convert(*info));
  if (eol != 0) collect->connection->signal();
}

Properties propertiesOf(const pa_proplist* list) {
  Properties properties;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    // Binary values have no text form; no identifier is stored that way.
    if (const char* value = pa_proplist_gets(list, key)) properties.emplace(key, value);
  }
  return properties;
}

bool isLevelMeter(const pa_source_output_info& info) {
  if (info.resample_method && std::strcmp(info.resample_method, "peaks") == 0) return true;
  const char* monitor = info.proplist ? pa_proplist_gets(info.proplist, "stream.monitor") : nullptr;
  return monitor && std::strcmp(monitor, "true") == 0;
}

Source sourceOf(const pa_source_info& info) {
  return {info.index, info.monitor_of_sink != PA_INVALID_INDEX, info.state == PA_SOURCE_RUNNING};
}

// The blocking reads below: lock held, never on the loop thread; ServiceError
// with pa_strerror's text on failure.

std::vector<RecordStream> recordStreams(PulseConnection& connection) {
  Collect<RecordStream> collect{&connection, {}};
  connection.wait(pa_context_get_source_output_info_list(
                      connection.context(),
                      [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
                        collectItem<RecordStream>(info, eol, userdata, [](const pa_source_output_info& i) {
                          return RecordStream{i.client, i.source, i.corked != 0, isLevelMeter(i)};
                        });
                      },
                      &collect),
                  "Couldn't list the sound server's record streams");
  return collect.items;
}

std::vector<Source> sources(PulseConnection& connection) {
  Collect<Source> collect{&connection, {}};
  connection.wait(pa_context_get_source_info_list(
                      connection.context(),
                      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                        collectItem<Source>(info, eol, userdata, [](const pa_source_info& i) { return sourceOf(i); });
                      },
                      &collect),
                  "Couldn't list the sound server's sources");
  return collect.items;
}

// Nothing when there is no such source.
std::optional<Source> source(PulseConnection& connection, std::uint32_t index) {
  Collect<Source> collect{&connection, {}};
  connection.wait(pa_context_get_source_info_by_index(
                      connection.context(), index,
                      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                        collectItem<Source>(info, eol, userdata, [](const pa_source_info& i) { return sourceOf(i); });
                      },
                      &collect),
                  "Couldn't read a sound-server source");
  if (collect.items.empty()) return std::nullopt;
  return collect.items.front();
}

// Nothing when there is no such client (it may have just left).
std::optional<Properties> clientProperties(PulseConnection& connection, std::uint32_t client) {
  Collect<Properties> collect{&connection, {}};
  connection.wait(pa_context_get_client_info(
                      connection.context(), client,
                      [](pa_context*, const pa_client_info* info, int eol, void* userdata) {
                        collectItem<Properties>(info, eol, userdata,
                                                [](const pa_client_info& i) { return propertiesOf(i.proplist); });
                      },
                      &collect),
                  "Couldn't read a sound-server client");
  if (collect.items.empty()) return std::nullopt;
  return std::move(collect.items.front());
}

class PulseMicrophoneClients final : public MicrophoneClients, public SoundServer::Client {
 public:
  explicit PulseMicrophoneClients(std::shared_ptr<SoundServer> server) : server_(std::move(server)) {
    server_->addClient(this);
    lastAttempt_ = std::chrono::steady_clock::now();
    try {
      const auto link = server_->connection();
      std::lock_guard<std::mutex> guard(mutex_);
      seen_ = link;
    } catch (const ServiceError&) {
      // Not there yet: a later read tries again.
    }
  }

  ~PulseMicrophoneClients() override {
    // No server callback reaches a half-destroyed object.
    server_->removeClient(this);
  }

  PulseMicrophoneClients(const PulseMicrophoneClients&) = delete;
  PulseMicrophoneClients& operator=(const PulseMicrophoneClients&) = delete;

  std::optional<std::vector<std::string>> capturingClientIds() override {
    std::vector<Properties> recording;
    const bool read = withServer([&](PulseConnection& c) {
      const auto streams = recordStreams(c);
      auto counts = [](const RecordStream& s) { return !s.corked && !s.levelMeter && s.client != PA_INVALID_INDEX; };
      if (std::none_of(streams.begin(), streams.end(), counts)) return;  // spares the source list in the common case
      std::set<std::uint32_t> microphones;
      for (const Source& s : sources(c)) {
        if (!s.isMonitor) microphones.insert(s.index);
      }
      std::set<std::uint32_t> clients;
      for (const RecordStream& s : streams) {
        if (counts(s) && microphones.count(s.source)) clients.insert(s.client);
      }
      for (const std::uint32_t client : clients) {
        if (auto properties = clientProperties(c, client)) recording.push_back(std::move(*properties));
      }
    });
    if (!read) return std::nullopt;
    // Off the server's lock: this may read /proc.
    std::vector<std::string> ids;
    ids.reserve(recording.size());
    for (const Properties& properties : recording) ids.push_back(clientIdentity(properties).value_or(""));
    return ids;
  }

  std::vector<MicrophoneId> microphones() override {
    std::vector<MicrophoneId> ids;
    withServer([&](PulseConnection& c) {
      for (const Source& s : sources(c)) {
        if (!s.isMonitor) ids.push_back(s.index);
      }
    });
    return ids;
  }

  bool isRunning(MicrophoneId microphone) override {
    bool running = false;
    withServer([&](PulseConnection& c) {
      const auto state = source(c, microphone);
      running = state && !state->isMonitor && state->running;
    });
    return running;
  }

  WatchStatus watchClients(std::shared_ptr<TaskQueue> queue, Notice notice) override {
    add({Kind::clients, 0, std::move(queue), std::move(notice)});
    return 0;
  }

  WatchStatus watchMicrophones(std::shared_ptr<TaskQueue> queue, Notice notice) override {
    add({Kind::microphones, 0, std::move(queue), std::move(notice)});
    return 0;
  }

  WatchStatus watchRunning(MicrophoneId microphone, std::shared_ptr<TaskQueue> queue, Notice notice) override {
    // The state it starts from, so that only real changes are told. Unknown
    // while the server is away: the reconnection tells every watch anyway.
    int initial = -1;
    bool exists = true;
    withServer([&](PulseConnection& c) {
      const auto state = source(c, microphone);
      exists = state && !state->isMonitor;
      if (exists) initial = state->running ? 1 : 0;
    });
    if (!exists) return PA_ERR_NOENTITY;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      runningStates_.emplace(microphone, initial);
    }
    add({Kind::running, microphone, std::move(queue), std::move(notice)});
    return 0;
  }

 private:
  enum class Kind { clients, microphones, running };

  struct Watch {
    Kind kind;
    MicrophoneId microphone;
    std::shared_ptr<TaskQueue> queue;
    Notice notice;
  };

  void add(Watch watch) {
    std::lock_guard<std::mutex> guard(mutex_);
    watches_.push_back(std::move(watch));
  }

  // Runs read with the server's lock held; false when the server cannot be
  // reached or a read fails.
  template <typename Read>
  bool withServer(Read read) {
    const auto link = currentLink();
    if (!link) return false;
    try {
      PulseConnection::Lock lock(*link);
      read(*link);
      return true;
    } catch (const ServiceError&) {
      return false;
    }
  }

  // The live link. While there is none the server reconnects on its own;
  // a read also tries, at most once a second, for a server that was never
  // reached (there was no link to lose, so nothing reconnects yet).
  std::shared_ptr<PulseConnection> currentLink() {
    auto link = server_->liveConnection();
    if (!link) {
      if (std::chrono::steady_clock::now() - lastAttempt_ < kReconnectInterval) return nullptr;
      lastAttempt_ = std::chrono::steady_clock::now();
      try {
        link = server_->connection();
      } catch (const ServiceError&) {
        return nullptr;
      }
    }
    PulseConnection::Lock lock(*link);
    newLink(link);
    return link;
  }

  // A link not seen before: everything may differ on it, so let every watch
  // look, once. The link's lock is held.
  void newLink(const std::shared_ptr<PulseConnection>& link) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (seen_.lock() == link) return;
      seen_ = link;
      for (auto& [microphone, state] : runningStates_) state = -1;
    }
    notifyAll();
  }

  // --- SoundServer::Client: the link's loop thread or the server's
  // maintenance thread, the link's lock held.

  void serverEvent(PulseConnection& link, std::uint32_t facility, std::uint32_t type, std::uint32_t index) override {
    onServerEvent(link, facility, type, index);
  }

  void lost(PulseConnection&) override {}

  void back(const std::shared_ptr<PulseConnection>& link) override { newLink(link); }

  // On the server thread, with its lock held.
  void onServerEvent(PulseConnection& connection, std::uint32_t facility, std::uint32_t type, std::uint32_t index) {
    const bool comesOrGoes = type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE;

    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT || (facility == PA_SUBSCRIPTION_EVENT_CLIENT && comesOrGoes)) {
      notify(Kind::clients, 0);
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    if (comesOrGoes) notify(Kind::microphones, 0);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!runningStates_.count(index)) return;
    }
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      runningChanged(index, false);
      return;
    }
    // On the server thread: ask without waiting; the answer comes back here.
    pa_operation* op = pa_context_get_source_info_by_index(
        connection.context(), index,
        [](pa_context*, const pa_source_info* info, int eol, void* self) {
          if (eol == 0 && info) {
            static_cast<PulseMicrophoneClients*>(self)->runningChanged(info->index, info->state == PA_SOURCE_RUNNING);
          }
        },
        this);
    if (op) pa_operation_unref(op);
  }

  void runningChanged(MicrophoneId microphone, bool running) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = runningStates_.find(microphone);
      if (it == runningStates_.end()) return;
      const int now = running ? 1 : 0;
      if (it->second == now) return;  // a volume or port change, not a state change
      it->second = now;
    }
    notify(Kind::running, microphone);
  }

  void notify(Kind kind, MicrophoneId microphone) {
    post([&](const Watch& watch) { return watch.kind == kind && watch.microphone == microphone; });
  }

  void notifyAll() {
    post([](const Watch&) { return true; });
  }

  template <typename Match>
  void post(Match match) {
    std::vector<std::pair<std::shared_ptr<TaskQueue>, Notice>> due;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const Watch& watch : watches_) {
        if (match(watch)) due.emplace_back(watch.queue, watch.notice);
      }
    }
    for (auto& [queue, notice] : due) queue->post(std::move(notice));
  }

  const std::shared_ptr<SoundServer> server_;
  std::chrono::steady_clock::time_point lastAttempt_{};  // calling thread only
  std::mutex mutex_;                                     // guards what the server thread also touches: below
  std::vector<Watch> watches_;
  std::map<MicrophoneId, int> runningStates_;  // watched microphones: -1 unknown, 0 idle, 1 running
  std::weak_ptr<PulseConnection> seen_;        // the last link the watches were told about
};

}  // namespace

std::unique_ptr<MicrophoneClients> makeMicrophoneClients(std::string appName, std::string appId) {
  ServerOptions options;
  options.appName = std::move(appName);
  options.appId = std::move(appId);
  options.connectTimeout = kConnectTimeout;
  options.watchesClients = true;
  return std::make_unique<PulseMicrophoneClients>(SoundServer::make(std::move(options)));
}

}  // namespace tolvex::pulse
