// SPDX-License-Identifier: MIT
#include "support/PulseServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvex::test {

namespace {

// Runs a private sound server for the test process and offers playback, modules and default
// devices on it. The shared instance is built on first use: it picks the server kind, makes a
// temporary directory, has a shell script start the server there, then exports the environment
// that leads later tools to it. Commands such as pactl and paplay go through run, which waits for
// them and throws on failure, while play returns at once with a Playback that owns both the pacat
// process and its input file.
std::string describeStatus(std::optional<int> status) {
  if (!status) return "did not finish in time";
  if (WIFEXITED(*status)) return "exited with " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "ended oddly";
}

bool succeeded(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

// Runs a program to its end; returns stdout, throws with stderr on failure.
std::string run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds deadline = 30s) {
  // Reading and waiting each get the full deadline, so a call can take up to twice that long.
  ChildProcess child(findProgram(program), args);
  child.closeStdin();
  std::string out;
  for (const auto& line : child.readAllLines(deadline)) out += line + "\n";
  const auto status = child.wait(deadline);
  if (!succeeded(status)) {
    std::string command = program;
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error(command + ": " + describeStatus(status) + ": " + child.stderrText());
  }
  return out;
}

// Whether a process (not necessarily our child) still runs; a zombie does not.
bool processRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the state letter is looked for after the last one: in "42 (a) b) S 1" it is the S two
  // characters on.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

SoundServerKind soundServerFromEnvironment() {
  const char* value = std::getenv("TOLVEX_TEST_SERVER");
  const std::string name = value ? value : "";
  if (name.empty() || name == "pulseaudio") return SoundServerKind::PulseAudio;
  if (name == "pipewire") return SoundServerKind::PipeWire;
  throw std::runtime_error("TOLVEX_TEST_SERVER=" + name + ": expected pulseaudio or pipewire");
}

std::string findProgram(const std::string& name) {
  // A name with a slash is taken as a path and not searched for. Otherwise the first executable
  // match in PATH order wins, an empty entry meaning the current directory; without a match the
  // bare name goes back to the caller.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

bool Playback::waitUntilPlayed(std::chrono::milliseconds deadline) { return succeeded(process_->wait(deadline)); }

Playback::~Playback() {
  process_.reset();  // kills pacat if it still plays
  if (!file_.empty()) {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
}

PulseServer& PulseServer::instance() {
  // The server starts at the first call and is stopped when statics are destroyed at process exit.
  // If the constructor throws, the next call tries again.
  static PulseServer server;
  return server;
}

// kind_ must be initialised before script_, whose path depends on it; that order follows the
// member declarations in the class, not this list.
PulseServer::PulseServer()
    : kind_(soundServerFromEnvironment()),
      script_(std::string(TOLVEX_SOURCE_DIR) +
              (kind_ == SoundServerKind::PipeWire ? "/scripts/pipewire-private.sh" : "/scripts/pulse-private.sh")) {
  // Short path: the socket's full path must fit in a unix address.
  std::string pattern = kind_ == SoundServerKind::PipeWire ? "/tmp/tolvex-pw.XXXXXX" : "/tmp/tolvex-pulse.XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name only
  // after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for the private sound server");
  dir_ = pattern;
  start();
}

PulseServer::~PulseServer() {
  // stop throws when the script fails or times out, and an exception leaving a destructor would
  // end the process.
  try {
    stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "private sound server: %s\n", e.what());
  }
}

const char* PulseServer::name() const { return kind_ == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio"; }

void PulseServer::start() {
  // The server may take a while on a loaded machine: PulseAudio's mic needs
  // ~1.4 s before its first consumer gets data; PipeWire starts four programs.
  ChildProcess child("/bin/bash", {script_, "start", dir_, "--owner-pid", std::to_string(::getpid())});
  child.closeStdin();
  const auto line = child.readLine(90s);
  const auto status = child.wait(30s);
  // A zero exit status is not enough: the script must also print exactly the address that clients
  // will be given, or the tests would talk to some other server.
  if (!succeeded(status) || !line || *line != address()) {
    throw std::runtime_error(std::string("private ") + name() + " server did not start (" + describeStatus(status) +
                             "): " + child.stderrText());
  }
  // Done only after a successful start. Children started later without settings of their own, such
  // as pactl and pacat, inherit these variables.
  for (const auto& [key, value] : environment()) ::setenv(key.c_str(), value.c_str(), 1);
}

void PulseServer::stop() {
  if (dir_.empty()) return;
  run("/bin/bash", {script_, "stop", dir_}, 60s);
}

std::map<std::string, std::string> PulseServer::environment() const {
  std::map<std::string, std::string> variables{{"PULSE_SERVER", address()},
                                               {"HOME", dir_ + "/home"},
                                               {"XDG_RUNTIME_DIR", dir_ + "/runtime"},
                                               {"PULSE_CLIENTCONFIG", dir_ + "/client.conf"}};
  // A PipeWire-native tool started by a test finds the private graph too.
  if (isPipeWire()) variables["PIPEWIRE_RUNTIME_DIR"] = dir_ + "/runtime";
  return variables;
}

std::unique_ptr<Playback> PulseServer::play(const std::string& sink, const std::vector<float>& interleaved,
                                            std::uint32_t channels, std::uint32_t rate, int latencyMsec) {
  // The counter is shared by all calls and atomic, so overlapping playbacks, even from different
  // threads, get files of their own.
  static std::atomic<int> counter{0};
  const std::string file = dir_ + "/play-" + std::to_string(counter++) + ".raw";
  {
    // The inner block closes the stream before pacat is started, so the samples are no longer held
    // in its buffer when the player opens the file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(interleaved.data()),
              static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    if (!out) throw std::runtime_error("couldn't write " + file);
  }
  auto process = std::make_unique<ChildProcess>(
      findProgram("pacat"),
      std::vector<std::string>{"--playback", "--raw", "--device=" + sink, "--format=float32le",
                               "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                               "--latency-msec=" + std::to_string(latencyMsec), "--client-name=test-player", file});
  process->closeStdin();
  // The caller must keep the returned object for as long as the sound should play: destroying it
  // ends the player and deletes the file.
  return std::make_unique<Playback>(std::move(process), file);
}

std::unique_ptr<Playback> PulseServer::playTone(const std::string& sink, double frequencyHz, double seconds,
                                                float amplitude, std::uint32_t channels, std::uint32_t rate) {
  // A fractional frame is cut off. Half a second at 48000 Hz gives 24000 frames, which with two
  // channels makes 48000 samples, each frame repeating one value across its channels.
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(i) / rate));
    for (std::uint32_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
  }
  return play(sink, samples, channels, rate);
}

void PulseServer::playFile(const std::string& sink, const std::string& path) {
  run("paplay", {"--device=" + sink, path}, 120s);
}

std::string PulseServer::pactl(const std::vector<std::string>& args) { return run("pactl", args); }

std::uint32_t PulseServer::loadModule(const std::string& name, const std::string& arguments) {
  std::vector<std::string> args{"load-module", name};
  if (!arguments.empty()) {
    // The arguments reach pactl without a shell, so they are split here: "sink_name=a rate=48000"
    // becomes two. Quotes have no effect, and a value can't contain whitespace.
    std::stringstream words(arguments);
    std::string word;
    while (words >> word) args.push_back(word);
  }
  const auto out = pactl(args);
  try {
    // stoul stops at the line feed, so "23\n" gives 23; output that doesn't begin with a number
    // throws and is quoted in the error below.
    return static_cast<std::uint32_t>(std::stoul(out));
  } catch (const std::exception&) {
    throw std::runtime_error("pactl load-module " + name + " printed no index: " + out);
  }
}

void PulseServer::unloadModule(std::uint32_t index) { pactl({"unload-module", std::to_string(index)}); }

void PulseServer::unloadModules(const std::vector<std::uint32_t>& indices) {
  // Newest first, because a later module may build on an earlier one, as a remap source does on
  // its null sink. Each failure is caught on its own so that the rest are still unloaded.
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
    try {
      unloadModule(*it);
    } catch (const std::exception&) {
      // The test removed it itself.
    }
  }
}

namespace {

// Polls the server's default device of kind ("sink" or "source") until
// accepted says it will do, for 30 s at most; returns it. On PipeWire a change
// of default lands a moment after the command that caused it: WirePlumber
// applies it.
std::string awaitDefault(PulseServer& server, const std::string& kind,
                         const std::function<bool(const std::string&)>& accepted, const std::string& expected) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  auto current = [&] {
    const std::string line = server.pactl({"get-default-" + kind});
    return line.substr(0, line.find('\n'));
  };
  std::string now;
  // now keeps the latest reading for both the error text and the result. The check comes before
  // the deadline test, so a default that already fits returns without sleeping.
  while (!accepted(now = current())) {
    if (std::chrono::steady_clock::now() >= until)
      throw std::runtime_error("default " + kind + " stayed " + now + " instead of " + expected);
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

// Sets a default device and waits until the server reports it.
void setDefault(PulseServer& server, const std::string& kind, const std::string& name) {
  server.pactl({"set-default-" + kind, name});
  awaitDefault(
      server, kind, [&](const std::string& now) { return now == name; }, name);
}

}  // namespace

void PulseServer::setDefaultSink(const std::string& name) { setDefault(*this, "sink", name); }

std::string PulseServer::nextDefaultSink(const std::string& gone) {
  // An empty name is refused as well, so a moment without any default sink isn't taken for the
  // successor.
  return awaitDefault(
      *this, "sink", [&](const std::string& now) { return !now.empty() && now != gone; }, "another than " + gone);
}

void PulseServer::setDefaultSource(const std::string& name) { setDefault(*this, "source", name); }

std::uint32_t PulseServer::addNullSink(const std::string& name, std::uint32_t channels, std::uint32_t rate) {
  return loadModule("module-null-sink",
                    "sink_name=" + name + " channels=" + std::to_string(channels) + " rate=" + std::to_string(rate));
}

std::uint32_t PulseServer::addRemapSource(const std::string& name, const std::string& master, std::uint32_t channels,
                                          std::uint32_t rate) {
  // PulseAudio's remap source takes its master's format (rate= is said for
  // clarity). pipewire-pulse's is stereo unless told otherwise and ignores
  // rate=: it runs at the graph rate (48 kHz here; see sourceRate).
  return loadModule("module-remap-source",
                    "source_name=" + name + " master=" + master + " channels=" + std::to_string(channels) +
                        " rate=" + std::to_string(rate) + " source_properties=device.description=" + name);
}

// For a requested 44100 this gives 48000 on PipeWire and 44100 on PulseAudio, so tests can work
// out expected frame counts for either server.
std::uint32_t PulseServer::sourceRate(std::uint32_t rate) const { return isPipeWire() ? 48000 : rate; }

std::vector<std::uint32_t> PulseServer::addMicrophone(const std::string& name, std::uint32_t channels,
                                                      std::uint32_t rate) {
  // What is played into the "-feed" sink comes out of the source: for "mic", the sink is
  // "mic-feed" and the source reads "mic-feed.monitor". The sink must exist first, since the
  // source names its monitor as master.
  std::vector<std::uint32_t> modules{addNullSink(name + "-feed", channels, rate)};
  try {
    modules.push_back(addRemapSource(name, name + "-feed.monitor", channels, rate));
  } catch (...) {
    // Without this, a failed second step would leave the feed sink loaded with no index returned
    // to unload it by.
    unloadModules(modules);
    throw;
  }
  return modules;
}

void PulseServer::killServer() {
  std::ifstream pidFile(dir_ + "/server.pid");
  pid_t pid = 0;
  // Zero and negative values must not reach kill, which would take them as a process group or as
  // every process it may signal.
  if (!(pidFile >> pid) || pid <= 0) throw std::runtime_error("no server pid in " + dir_);
  ::kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 30s;
  // SIGKILL takes effect some time after kill returns, so this waits until the process is gone or
  // a zombie; callers can then count on the server being dead.
  while (processRuns(pid)) {
    if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("the sound server outlived SIGKILL");
    std::this_thread::sleep_for(10ms);
  }
}

void PulseServer::restart() {
  // dir_ keeps its value, so the new server uses the same paths as the old one. If stop throws,
  // start is not reached.
  stop();  // removes the dir; the script makes it anew
  start();
}

}  // namespace tolvex::test
