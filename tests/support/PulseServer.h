// SPDX-License-Identifier: MIT
#pragma once
// The private sound server a test binary runs against: one server per test
// binary, started on first use, stopped at exit (and by the script's watchdog
// should the test binary die). TOLVEX_TEST_SERVER picks which: "pulseaudio"
// (the default, scripts/pulse-private.sh) or "pipewire" (pipewire +
// WirePlumber + pipewire-pulse, scripts/pipewire-private.sh). Both offer the
// same devices at the same kind of address; where the two servers legitimately
// differ, the test says so with kind().
//
// Starting it sets PULSE_SERVER, HOME, XDG_RUNTIME_DIR and PULSE_CLIENTCONFIG
// in this process, so our own libpulse clients and every child process
// (tolvex-capture, tolvex-callwatch, pactl ...) talk to it. Call instance()
// before starting threads that read the environment (SetUpTestSuite is fine).
//
// Devices: sink "speakers" (default sink, 48 kHz stereo) stands for the
// computer's output; playing into sink "micsrc" (48 kHz mono) is heard on the
// source "mic" (default source). Every wait has a deadline; failures throw
// std::runtime_error with the tool's own output.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace tolvex::test {

// A sound being played by pacat; destroying it stops the playback.
class Playback {
 public:
  Playback(std::unique_ptr<ChildProcess> process, std::string file)
      : process_(std::move(process)), file_(std::move(file)) {}
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;
  // Waits until everything was played; false when the deadline passed first.
  bool waitUntilPlayed(std::chrono::milliseconds deadline = 30s);

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string file_;
};

enum class SoundServerKind { PulseAudio, PipeWire };

// The server TOLVEX_TEST_SERVER names; throws on a value it does not know.
SoundServerKind soundServerFromEnvironment();

class PulseServer {
 public:
  static constexpr const char* kSpeakers = "speakers";
  static constexpr const char* kMicFeed = "micsrc";
  static constexpr const char* kMic = "mic";

  // The one server of this test binary, started on first call.
  static PulseServer& instance();

  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  SoundServerKind kind() const { return kind_; }
  bool isPipeWire() const { return kind_ == SoundServerKind::PipeWire; }
  // "PulseAudio" or "PipeWire", for messages.
  const char* name() const;

  const std::string& dir() const { return dir_; }
  // "unix:<dir>/native"
  std::string address() const { return "unix:" + dir_ + "/native"; }
  // The variables this process got, for ChildProcess env maps.
  std::map<std::string, std::string> environment() const;

  // Plays interleaved float32 samples into a sink, in the background, asking
  // the server for that much buffering.
  std::unique_ptr<Playback> play(const std::string& sink, const std::vector<float>& interleaved, std::uint32_t channels,
                                 std::uint32_t rate = 48000, int latencyMsec = 20);
  // A sine of frequencyHz at amplitude (peak) in every channel.
  std::unique_ptr<Playback> playTone(const std::string& sink, double frequencyHz, double seconds, float amplitude,
                                     std::uint32_t channels, std::uint32_t rate = 48000);
  // Plays a sound file (anything paplay reads) and waits until it is played.
  void playFile(const std::string& sink, const std::string& path);

  // Runs pactl with args; returns its standard output, throws on failure.
  std::string pactl(const std::vector<std::string>& args);
  // load-module; returns the module's index.
  std::uint32_t loadModule(const std::string& name, const std::string& arguments = "");
  void unloadModule(std::uint32_t index);
  // Unloads modules, last loaded first; one a test already removed is skipped.
  void unloadModules(const std::vector<std::uint32_t>& indices);
  void setDefaultSink(const std::string& name);
  void setDefaultSource(const std::string& name);
  // Waits until the server's default sink is another than `gone` and returns
  // it: after a removal WirePlumber picks the next default a moment later.
  std::string nextDefaultSink(const std::string& gone);
  // A null sink named name (its monitor is name + ".monitor"); returns the module index.
  std::uint32_t addNullSink(const std::string& name, std::uint32_t channels = 2, std::uint32_t rate = 48000);
  // A real source called name made from master (a monitor) by module-remap-source,
  // with the given channels and, on PulseAudio, rate; returns the module index.
  std::uint32_t addRemapSource(const std::string& name, const std::string& master, std::uint32_t channels,
                               std::uint32_t rate = 48000);
  // A microphone called name: a null sink name + "-feed" of the given format
  // (play there to speak into it) whose monitor is remapped into the source,
  // which has that format on PulseAudio (see sourceRate). Returns the two
  // module indices, the sink's first.
  std::vector<std::uint32_t> addMicrophone(const std::string& name, std::uint32_t channels, std::uint32_t rate);
  // The rate a source made above from a device of this rate reports. On
  // PipeWire every source here runs at the graph rate, 48 kHz, and the server
  // converts a device of another rate: a remap source given a rate of its own
  // (audio.rate) delivers to its first consumer only (pipewire-pulse 0.3.65
  // with the graph fixed at 48 kHz), so a 44.1 kHz microphone cannot be made.
  std::uint32_t sourceRate(std::uint32_t rate) const;

  // Kills the server process at once (as a crash would): pulseaudio, or
  // pipewire-pulse (the PulseAudio-protocol server; the graph and WirePlumber
  // live on, as on a desktop where pipewire-pulse crashes).
  void killServer();
  // Stops whatever is left and starts a fresh server at the same address.
  void restart();

 private:
  PulseServer();
  void start();
  void stop();

  SoundServerKind kind_;
  std::string script_;
  std::string dir_;
};

// Full path of a program found on PATH, or the name itself when not found.
std::string findProgram(const std::string& name);

}  // namespace tolvex::test
