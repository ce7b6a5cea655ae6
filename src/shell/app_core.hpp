#pragma once
// The shell's internal state behind AppHandle.
#include <asio/thread_pool.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>

#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace kuvra::shell::detail {

struct AppCore {
  ShellConfig config;
  std::shared_ptr<WebViewHost> host;
  std::map<std::string, std::shared_ptr<void>, std::less<>> components;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  std::weak_ptr<AppCore> self;
  // Page calls are delivered here, never on the window's main thread.
  std::optional<asio::thread_pool> delivery;
  std::optional<asio::thread_pool> runtime;
  std::optional<asio::thread_pool> blocking;
  std::optional<PageBridge> bridge;
};

// Where one call's answer goes: the page of one window, under the page's own call id.
struct ReplyTarget {
  std::weak_ptr<AppCore> core;
  std::string window;
  nlohmann::ordered_json id;
  std::atomic<bool> answered{false};
};

}  // namespace kuvra::shell::detail
