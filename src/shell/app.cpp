#include "shell/app.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "shell/app_core.hpp"

namespace kuvra::shell {

namespace {

// Async runtime threads: enough for a few commands waiting on a device at once.
constexpr int kRuntimeThreads = 4;
// Page calls that wait for the device must not hold up the next call of the page.
constexpr int kDeliveryThreads = 4;
// Blocking work: a scan, a Bluetooth connect and a download can run side by side.
constexpr int kBlockingThreads = 4;

// Resolved once, when the application is built: after an update has replaced the program's files,
// /proc/self/exe names the old file's new place, while a restart must start the new program.
Result<std::filesystem::path> executable_path() {
  static const Result<std::filesystem::path> resolved = []() -> Result<std::filesystem::path> {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(fmt::format("cannot read the executable path: {}", error.message()));
    return path;
  }();
  return resolved;
}

}  // namespace

Result<void> WindowHandle::set_title(std::string title) const {
  return core_->host->set_title(label_, std::move(title));
}

const ShellConfig& AppHandle::config() const { return core_->config; }

PackageInfo AppHandle::package_info() const { return core_->config.identity.package; }

Result<void> AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  core_->bridge->emit(event, payload);
  return {};
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  if (!core_->config.window(label) || !core_->host->has_window(label)) return std::nullopt;
  return WindowHandle(core_, std::string(label));
}

Result<std::filesystem::path> AppHandle::resource_dir() const {
  auto exe = executable_path();
  if (!exe) return fail(exe.error());
  return exe->parent_path();
}

bool AppHandle::has_component(std::string_view name) const {
  return core_->components.find(name) != core_->components.end();
}

std::shared_ptr<void> AppHandle::component_ptr(std::string_view name) const {
  const auto it = core_->components.find(name);
  return it == core_->components.end() ? nullptr : it->second;
}

std::shared_ptr<void> AppHandle::state_ptr(std::type_index type) const {
  const auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

asio::thread_pool& AppHandle::runtime() const { return *core_->runtime; }

asio::thread_pool& AppHandle::blocking_pool() const { return *core_->blocking; }

void AppHandle::exit() const { core_->host->request_exit(); }

Result<void> AppHandle::restart() const {
  auto exe = executable_path();
  if (!exe) return fail(exe.error());
  return exec_program(*exe);
}

Result<void> exec_program(const std::filesystem::path& exe) {
  // The same arguments as this run, read back from the kernel.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    const size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end == std::string::npos ? raw.size() : end + 1;
  }
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  const int error = errno;
  // Only the path and the system's cause: the caller says in its own words what failed.
  return fail(fmt::format("{}: {}", exe.string(), std::strerror(error)));
}

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  if (!core_) return;
  // Stop the workers first: queued tasks hold handles of the shell and are dropped with the pools.
  for (auto* pool : {&core_->delivery, &core_->runtime, &core_->blocking}) (*pool)->stop();
  for (auto* pool : {&core_->delivery, &core_->runtime, &core_->blocking}) (*pool)->join();
  core_->delivery.reset();
  core_->runtime.reset();
  core_->blocking.reset();
}

AppHandle App::handle() const { return AppHandle(core_); }

void App::run(const RunEventHandler& on_event) {
  AppHandle handle(core_);
  core_->host->run([&](RunEvent event) {
    if (on_event) on_event(handle, event);
  });
}

AppBuilder& AppBuilder::add_component(std::string name, std::shared_ptr<void> component) {
  components_[std::move(name)] = std::move(component);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<App> AppBuilder::build(ShellConfig config, std::shared_ptr<WebViewHost> host) {
  if (!host) return fail("no web-view host");
  (void)executable_path();
  auto core = std::make_shared<detail::AppCore>();
  core->config = std::move(config);
  core->host = std::move(host);
  core->components = std::move(components_);
  core->states = std::move(states_);
  core->handler = std::move(handler_);
  core->self = core;
  core->delivery.emplace(kDeliveryThreads);
  core->runtime.emplace(kRuntimeThreads);
  core->blocking.emplace(kBlockingThreads);
  core->bridge.emplace(*core);
  App app(core);

  detail::PageBridge* bridge = &*core->bridge;
  HostCallbacks callbacks{
      .on_page_message =
          [bridge](std::string window, std::string origin, std::string text) {
            bridge->receive(std::move(window), std::move(origin), std::move(text));
          },
      .on_page_reset = [bridge](std::string window) { bridge->page_reset(window); },
  };
  if (auto created = core->host->create_windows(core->config, std::move(callbacks)); !created) {
    return fail(fmt::format("cannot create the windows: {}", created.error()));
  }
  if (setup_) {
    if (auto done = setup_(AppHandle(core)); !done) {
      return fail(fmt::format("set-up failed: {}", done.error()));
    }
  }
  return app;
}

}  // namespace kuvra::shell
