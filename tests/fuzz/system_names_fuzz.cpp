// Names the system hands the device search. MIDI port names, as any driver or JACK client may
// register them, go through a device library's listing and name matching, then through the
// program's reading of that listing (the MIDI tunnel's endpoints, the MIRO candidates). Folder
// and file names, as anything with write access to the program's folder may create them, go
// through the library search's folder listing.
//
// Input: byte 0 picks the part (bit 0) and the library's flavour (bit 1). For the ports: byte 1
// holds the number of inputs (low three bits), the rest are names separated by NUL bytes, the
// outputs after the inputs and the last one the name asked for. For the folders: items of a kind
// byte and a name up to the next NUL, making a tree of folders, library files, other files and
// links (to the tree's top, another of its folders or nowhere).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8_text.hpp"
#include "device/library_search.hpp"
#include "device/midi_transport.hpp"
#include "device/miro/miro_candidates.hpp"
#include "midi_port.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kuvra::device;

[[noreturn]] void give_up(const char* what) {
  std::printf("system_names_fuzz: %s\n", what);
  std::fflush(stdout);
  std::abort();
}

class NoLog : public midi_device::Logger {
 public:
  void vlog(midi_device::LogLevel, const char*, const char* fmt, va_list args) override {
    char line[2048];
    std::vsnprintf(line, sizeof line, fmt, args);
  }
};

// The MIDI system with the ports of the input; every port opens.
class NamedPorts : public midi_device::MidiBackend {
 public:
  std::vector<std::string> inputs, outputs;
  std::uint32_t input_count() override { return static_cast<std::uint32_t>(inputs.size()); }
  std::uint32_t output_count() override { return static_cast<std::uint32_t>(outputs.size()); }
  std::optional<std::string> input_name(std::uint32_t id) override { return inputs.at(id); }
  std::optional<std::string> output_name(std::uint32_t id) override { return outputs.at(id); }
  std::uint32_t open_input(std::uint32_t, midi_device::InputSink&) override { return 0; }
  std::uint32_t start_input() override { return 0; }
  void close_input(bool) override {}
  std::uint32_t open_output(std::uint32_t) override { return 0; }
  void close_output() override {}
  std::uint32_t begin_send(const std::uint8_t*, std::size_t, midi_device::SendStage&) override {
    return 0;
  }
  bool send_done() override { return true; }
  void end_send() override {}
  void abort_send() override {}
};

// A name the listing carries unchanged: printable ASCII, no white space at either end, short.
bool plain(const std::string& name) {
  return !name.empty() && name.size() < 200 && name.front() != ' ' && name.back() != ' ' &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }) &&
         kuvra::ascii_lower(name).find("microsoft gs wavetable synth") == std::string::npos;
}

void ports(bool syxpipe, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const std::size_t input_count = data[0] & 7;
  std::vector<std::string> names;
  std::string current;
  for (const std::uint8_t byte : data.subspan(1)) {
    if (byte == 0) {
      names.push_back(std::exchange(current, {}));
    } else {
      current.push_back(static_cast<char>(byte));
    }
  }
  const std::string wanted = current;
  NamedPorts backend;
  for (std::size_t i = 0; i < names.size(); ++i) {
    (i < input_count ? backend.inputs : backend.outputs).push_back(names[i]);
  }
  NoLog log;
  std::uint8_t id_bytes[3] = {0x7D, 0, 0};
  protocol::ManufacturerId id(id_bytes, 1);
  midi_device::MidiPort port(syxpipe ? midi_device::Flavor::Syxpipe : midi_device::Flavor::Qs4410,
                             syxpipe ? protocol::BitOrder::LsbFirst : protocol::BitOrder::MsbFirst,
                             id, backend, log);

  // The listing as each reader takes it: the tunnel's endpoints and the MIRO candidates.
  std::string buffer(MIDI_ENUM_BUFFER_SIZE, '\0');
  if (port.enum_devices(buffer.data(), MIDI_ENUM_BUFFER_SIZE) != midi_device::kOk) {
    give_up("the listing failed");
  }
  buffer.resize(buffer.find('\0'));
  const auto endpoints = parse_port_list(kuvra::utf8_lossy(buffer));
  for (const auto& name : miro_port_names(buffer)) {
    (void)miro_candidate_label({name, classify_miro_port(name) == MiroMatch::Strong});
  }
  // Plain names come back as they were, in order, each with its direction.
  const bool listed = syxpipe ? !backend.inputs.empty() : true;
  if (listed && buffer.size() + 1 < MIDI_ENUM_BUFFER_SIZE &&
      std::all_of(names.begin(), names.end(), plain)) {
    std::vector<MidiEndpoint> expected;
    for (const auto& n : backend.inputs) expected.push_back({n, "MIDI IN"});
    for (const auto& n : backend.outputs) expected.push_back({n, "MIDI OUT"});
    if (endpoints != expected) give_up("the endpoints are not the ports listed");
  }

  // A port is opened by a fragment of its name, and only then.
  const bool any_port = !backend.inputs.empty() || !backend.outputs.empty();
  const auto holds = [&](const std::string& n) { return n.find(wanted) != std::string::npos; };
  const bool match = wanted.empty()
                         ? any_port
                         : std::any_of(backend.inputs.begin(), backend.inputs.end(), holds) ||
                               std::any_of(backend.outputs.begin(), backend.outputs.end(), holds);
  const std::int32_t opened = port.open_device(wanted.c_str());
  if ((opened == midi_device::kOk) != match) give_up("opened a port the name does not match");
  port.close_device();
}

// A tree of its own for each input, removed afterwards.
const fs::path& tree_root() {
  static const fs::path root =
      fs::temp_directory_path() / ("kuvra-names-fuzz-" + std::to_string(::getpid()));
  return root;
}

void folders(std::span<const std::uint8_t> data) {
  const fs::path& root = tree_root();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "linux");
  std::vector<fs::path> made{root / "linux"};
  const std::vector<std::string> names = library_params(DeviceLibrary::Syxpipe).file_names;
  for (std::size_t at = 0; at + 1 < data.size() && made.size() < 48;) {
    const std::uint8_t kind = data[at++];
    std::string name;
    while (at < data.size() && data[at] != 0) name.push_back(static_cast<char>(data[at++]));
    ++at;
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.empty() || name == "." || name == ".." || name.size() > 200) continue;
    const fs::path parent = made[(kind >> 3) % made.size()];
    const fs::path path = parent / name;
    // Links point into the tree only: the search follows links, and a tree that led into the rest
    // of the machine would list whatever else is there.
    switch (kind & 7) {
      case 0:
      case 1:
        if (fs::create_directory(path, ec)) made.push_back(path);
        break;
      case 2:
        if (!fs::create_directory(path, ec)) break;
        if (std::FILE* f = std::fopen((path / names[kind >> 7]).c_str(), "w")) std::fclose(f);
        made.push_back(path);
        break;
      case 3:
        if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
        break;
      case 4:
        fs::create_directory_symlink(root / "linux", path, ec);
        break;
      case 5:
        fs::create_directory_symlink(made[kind % made.size()], path, ec);
        break;
      default:
        fs::create_symlink(root / "nowhere", path, ec);
    }
  }
  std::vector<fs::path> found;
  find_library_dirs(root / "linux", names, found);
  for (const auto& folder : found) {
    const auto relative = folder.lexically_relative(root / "linux");
    if (relative.empty() || *relative.begin() == ".." || relative == ".") {
      give_up("listed a folder outside the tree or the tree itself");
    }
    if (std::distance(relative.begin(), relative.end()) >= kScanDepthLimit) {
      give_up("listed a folder below the depth limit");
    }
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return fs::exists(folder / n); })) {
      give_up("listed a folder without the library");
    }
  }
  std::vector<fs::path> again;
  find_library_dirs(root / "linux", names, again);
  if (again != found) give_up("two listings of one tree differ");
  fs::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    folders(rest);
  } else {
    ports(data[0] & 2, rest);
  }
  return 0;
}
