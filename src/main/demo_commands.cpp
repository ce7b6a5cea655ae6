#include "main/demo_commands.hpp"

#include <fmt/format.h>

#include <thread>

#include "common/log.hpp"

namespace kuvra::app {

using json = nlohmann::ordered_json;

namespace {

// "ping" {text}: answers {"reply": "pong: <text>"}.
void ping(shell::Invocation& call) {
  auto text = shell::take_arg<std::string>(call, "text");
  if (!text) return call.responder.reject(text.error());
  log_line(fmt::format("[demo] ping from the page: {}", *text));
  call.responder.resolve(json{{"reply", fmt::format("pong: {}", *text)}});
}

// "demo_echo_event" {text}: answers null, then a thread of its own emits "demo://echo" {text}.
void echo_event(shell::Invocation& call) {
  auto text = shell::take_arg<std::string>(call, "text");
  if (!text) return call.responder.reject(text.error());
  call.responder.resolve(nullptr);
  std::thread([app = call.app, text = *text] {
    (void)app.emit("demo://echo", json{{"text", text}});
  }).detach();
}

// "demo_event_seen" {text}: the page reports that the event reached it.
void event_seen(shell::Invocation& call) {
  auto text = shell::take_arg<std::string>(call, "text");
  if (!text) return call.responder.reject(text.error());
  log_line(fmt::format("[demo] the page saw the event: {}", *text));
  call.responder.resolve(nullptr);
}

}  // namespace

bool dispatch_command(shell::Invocation& call) {
  if (call.command == "ping") return ping(call), true;
  if (call.command == "demo_echo_event") return echo_event(call), true;
  if (call.command == "demo_event_seen") return event_seen(call), true;
  return false;
}

}  // namespace kuvra::app
