// Page messages as a page (or a document of another origin) could post them, through the real
// bridge: JSON parsing, the call id, the type, the command name, the arguments and their typed
// reading, the shell's own listen/unlisten/version functions and events sent back to listeners.
// Every message that reaches the page must be one ASCII JSON object, a reply or an event, and no
// call is answered twice.
//
// Input: records separated by 0x01 bytes. A record's first byte picks the origin (bits 0-1: the
// page, the development server, another site, none), the window (bit 2: "main" or "side") and
// what follows the message (bits 3-4: nothing, an event named by the message text, a reload of
// the window's page); the rest of the record is the message text.
#include <algorithm>
#include <asio/post.hpp>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/app_core.hpp"
#include "shell/bridge.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace kuvra::shell;

constexpr const char* kDevServer = "http://localhost:1420";

// The page's side: keeps what was sent to it for the checks after each input.
class PageRecorder final : public WebViewHost {
 public:
  kuvra::Result<void> create_windows(const ShellConfig&, HostCallbacks) override { return {}; }
  void post_to_page(const std::string& window, std::string message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(window, std::move(message));
  }
  bool has_window(std::string_view label) const override {
    return label == "main" || label == "side";
  }
  kuvra::Result<void> set_title(const std::string&, std::string) override { return {}; }
  void run(const std::function<void(RunEvent)>&) override {}
  void request_exit() override {}

  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

template <typename T>
void answer_with(Invocation& call) {
  auto value = take_arg<T>(call, "v");
  value ? call.responder.resolve(*value) : call.responder.reject(value.error());
}

// Commands of the program as the page would call them, each reading its arguments in one way.
bool handle(Invocation& call) {
  const std::string& c = call.command;
  if (c == "echo") return call.responder.resolve(call.args), true;
  if (c == "text") return answer_with<std::string>(call), true;
  if (c == "flag") return answer_with<bool>(call), true;
  if (c == "level") return answer_with<std::uint8_t>(call), true;
  if (c == "offset") return answer_with<std::int16_t>(call), true;
  if (c == "count") return answer_with<std::uint64_t>(call), true;
  if (c == "value") return answer_with<json>(call), true;
  if (c == "notify") {
    auto event = take_arg<std::string>(call, "event");
    if (!event) return call.responder.reject(event.error()), true;
    (void)call.app.emit(*event, call.args);
    call.responder.resolve(nullptr);
    call.responder.reject("answered twice");
    return true;
  }
  if (c == "throws")
    throw std::runtime_error(call.args.dump(-1, ' ', false, json::error_handler_t::replace));
  if (c == "throws_other") throw 7;
  return false;
}

struct Shell {
  std::shared_ptr<PageRecorder> page = std::make_shared<PageRecorder>();
  std::shared_ptr<detail::AppCore> core = std::make_shared<detail::AppCore>();

  Shell() {
    core->config = build_app_context({});
    core->config.dev_server_url = kDevServer;
    core->host = page;
    core->handler = &handle;
    core->self = core;
    // One delivery thread: the messages of an input are handled in order, and a marker posted
    // after them runs once they all are.
    core->delivery.emplace(1);
    core->runtime.emplace(1);
  }

  void wait_idle() {
    std::promise<void> done;
    asio::post(*core->delivery, [&] { done.set_value(); });
    done.get_future().wait();
  }
};

// The number of replies among the messages.
std::size_t check_page_messages(const std::vector<std::pair<std::string, std::string>>& messages) {
  std::size_t replies = 0;
  for (const auto& [window, text] : messages) {
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      std::abort();
    }
    const json message = json::parse(text);
    const std::string type = message.at("type");
    if (type == "reply") {
      if (message.contains("value") == message.contains("error")) std::abort();
      ++replies;
    } else if (type != "event") {
      std::abort();
    }
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Shell* shell = new Shell;
  // A fresh bridge per input: no listener of an earlier input survives.
  shell->core->bridge.emplace(*shell->core);
  detail::PageBridge& bridge = *shell->core->bridge;

  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t messages = 0;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\x01', start);
    if (end == std::string::npos) end = input.size();
    const std::uint8_t selector = static_cast<std::uint8_t>(input[start]);
    std::string text = input.substr(start + 1, end - start - 1);
    start = end + 1;

    static const char* const kOrigins[] = {kPageOrigin, kDevServer, "https://example.com", ""};
    const std::string window = (selector & 4) ? "side" : "main";
    bridge.receive(window, kOrigins[selector & 3], text);
    ++messages;
    switch ((selector >> 3) & 3) {
      case 1:
        shell->wait_idle();
        if (json payload = json::parse(text, nullptr, false); !payload.is_discarded()) {
          bridge.emit(text, payload);
        } else {
          bridge.emit(text, text);
        }
        break;
      case 2:
        shell->wait_idle();
        bridge.page_reset(window);
        break;
      default:
        break;
    }
  }
  shell->wait_idle();
  // At most one answer per message, whatever ids the page reuses.
  if (check_page_messages(shell->page->take()) > messages) std::abort();
  return 0;
}
