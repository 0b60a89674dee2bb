// SPDX-License-Identifier: MIT
#pragma once
// A record stream through PipeWire's own API, for when the pulse-protocol
// server is PipeWire's. That protocol's timing figures move in whole graph
// periods; here every period's buffer comes with the graph's own time and the
// delay to the device, so each chunk is dated to the frame.
//
// Threads: made, polled and destroyed on any thread (not from inside wake).
// wake runs on PipeWire's threads, with no lock of ours held, whenever a
// chunk or a state change is there to be polled; it must not block or call
// back into the tap.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::pipewire {

class GraphConnection;

class GraphTap {
 public:
  struct Settings {
    std::string node;          // the node recorded: a source, or a sink whose monitor is recorded
    bool sinkMonitor = false;  // node is a sink: record what it plays
    std::string name;          // the stream's name (media.name)
    std::string appName;       // the client's application.name and .id
    std::string appId;
    double rate = 0;  // interleaved float32 at this rate and channel count
    std::uint32_t channels = 0;
    std::uint32_t fragmentFrames = 0;  // the period asked for (the graph may run another)
    bool dontMove = false;             // never moved to another node; ends with it
  };

  // A period's worth of interleaved frames and when its first frame was
  // captured (CLOCK_MONOTONIC, ns).
  struct Chunk {
    std::vector<float> samples;
    std::int64_t captureTimeNs = 0;
  };

  enum class State : std::uint8_t { Connecting, Ready, Ended };

  // Nothing when the server cannot be reached natively or has no node of that
  // name (the pulse-protocol server may be another one than the native
  // socket reaches): the caller records the other way.
  static std::unique_ptr<GraphTap> open(const Settings& settings, std::function<void()> wake);
  ~GraphTap();
  GraphTap(const GraphTap&) = delete;
  GraphTap& operator=(const GraphTap&) = delete;

  // The oldest chunk not yet taken. Chunks given back with recycle() are
  // reused, so a steady stream allocates nothing.
  std::optional<Chunk> poll();
  // Sleeps until audio captured up to untilNs (CLOCK_MONOTONIC) has come, the
  // stream ended or the deadline passed; true in the first case. A stop waits
  // for the graph period it falls in: PipeWire hands audio over once a period.
  bool waitForCapture(std::int64_t untilNs, std::chrono::milliseconds deadline);
  void recycle(Chunk chunk);
  State state() const;
  // Why it ended: the server's words for a failure; empty when the server
  // ended it (killed, or its node went away with nowhere to go).
  std::string endReason() const;
  // The node the graph moved the stream to since the last call, if it did.
  std::optional<std::string> takeMove();

  struct Impl;

 private:
  explicit GraphTap(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::pipewire
