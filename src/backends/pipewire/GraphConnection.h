// SPDX-License-Identifier: MIT
#pragma once
// The process's one native link to PipeWire: a thread loop, its context and
// core, and the registry's node names. Made on first use, and again once the
// server has dropped it.
//
// Threads: get() from any thread. Everything else with the loop lock held
// (Lock), never from inside a PipeWire callback unless it says so.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;

namespace tolvex::pipewire {

class GraphConnection {
 public:
  // The link, or nothing when no PipeWire server answers natively (the
  // reason goes to *why when given). The first link of the process names the
  // client (application.name, application.id), as its pulse link does.
  static std::shared_ptr<GraphConnection> get(const std::string& appName, const std::string& appId,
                                              std::string* why = nullptr);
  ~GraphConnection();
  GraphConnection(const GraphConnection&) = delete;
  GraphConnection& operator=(const GraphConnection&) = delete;

  class Lock {
   public:
    explicit Lock(GraphConnection& link);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    GraphConnection& link_;
  };

  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  // Lock held. The server dropped the link (or it never worked).
  bool broken() const { return broken_; }
  // Lock held, not on the loop thread. Whether the graph has a node of this
  // name now; waits for the server to answer (a few seconds at most).
  bool hasNode(const std::string& name);
  // Lock held (or on the loop thread). The name of the node with this id, as
  // far as the registry has told; empty when unknown.
  std::string nodeName(std::uint32_t id) const;
  // Lock held. Calls observer(outputNode, inputNode) on the loop thread for
  // every link the graph makes from now on, until removeLinkObserver(token).
  using LinkObserver = std::function<void(std::uint32_t outputNode, std::uint32_t inputNode)>;
  int addLinkObserver(LinkObserver observer);
  void removeLinkObserver(int token);

  struct Callbacks;

 private:
  GraphConnection() = default;
  bool connect(const std::string& appName, const std::string& appId, std::string* why);
  // Lock held: a round trip, so everything the server sent before is in.
  bool sync();

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  struct Hooks;
  std::unique_ptr<Hooks> hooks_;
  std::map<std::uint32_t, std::string> nodes_;  // id -> node.name
  std::map<int, LinkObserver> linkObservers_;
  int nextObserver_ = 0;
  bool broken_ = false;
  int pendingSync_ = -1;
  bool synced_ = false;
};

}  // namespace tolvex::pipewire
