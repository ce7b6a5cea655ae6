#include "shell/gtk_host.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.hpp"
#ifdef KUVRA_PAGE_DRIVER
#include "shell/page_driver.hpp"
#endif

namespace kuvra::shell {

namespace {

// The page's side of the bridge installs this function; the native side calls it with one
// message as a JSON string literal.
constexpr const char* kReceiveFunction = "__kuvraReceive";
constexpr const char* kMessageChannel = "kuvra";

// The message channel exists only in a script world of its own, and the one script of that world
// runs in the top frame alone: no sub-frame, whatever its origin, can reach the native side. The
// page hands its messages to this script by posting them to its own window; messages posted by any
// other window are ignored. The attribute tells the page's side that the channel is there.
constexpr const char* kBridgeWorld = "kuvra-bridge";
constexpr const char* kBridgeScript = R"((() => {
  const channel = window.webkit.messageHandlers.kuvra;
  const mark = () => document.documentElement?.setAttribute('data-kuvra-bridge', '');
  mark();
  document.addEventListener('readystatechange', mark);
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const text = event.data?.kuvraBridge;
    if (typeof text === 'string') channel.postMessage(text);
  });
})();)";

class GtkHost;

std::string no_display_text() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    return "no display (DISPLAY and WAYLAND_DISPLAY are unset): the program needs a graphical "
           "session";
  }
  return fmt::format("cannot open the display {}: the program needs a graphical session",
                     x11 && *x11 ? x11 : wayland);
}

// A web process that ends again within this time after the reload that followed its last end
// counts as a reload that failed; after kMaxFailedReloads of those in a row the page is left.
constexpr gint64 kReloadSettleMicroseconds = 60 * G_USEC_PER_SEC;
constexpr int kMaxFailedReloads = 3;
// What the window shows in place of a page it left.
constexpr const char* kPageLostText =
    "页面多次意外结束，已停止重新加载；所有设备连接已断开。请关闭窗口后重新打开程序。";

struct Window {
  GtkHost* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int failed_reloads = 0;
  gint64 reloaded_at = 0;  // monotonic microseconds of the last reload after a web process ended
};

class GtkHost final : public WebViewHost {
 public:
  ~GtkHost() override {
    std::lock_guard lock(queue_mutex_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
    if (context_) g_object_unref(context_);
  }

  Result<void> create_windows(const ShellConfig& config, HostCallbacks callbacks) override {
    main_thread_ = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) return fail(no_display_text());
    config_ = &config;
    callbacks_ = std::move(callbacks);
    set_default_icon(config);

    // A context of the host's own: the page scheme's handler belongs to this host alone.
    context_ = webkit_web_context_new();
    WebKitWebContext* context = context_;
    // One small page from memory, never navigated away from: no resource caching beyond it.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kPageScheme, &GtkHost::serve_asset, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

    for (const auto& settings : config.windows) create_window(context, settings);
    return {};
  }

  void post_to_page(const std::string& window, std::string message) override {
    std::lock_guard lock(queue_mutex_);
    outgoing_.emplace_back(window, std::move(message));
    if (drain_source_ == 0) drain_source_ = g_idle_add(&GtkHost::drain, this);
  }

  bool has_window(std::string_view label) const override {
    for (const auto& w : windows_) {
      if (w->label == label) return true;
    }
    return false;
  }

  Result<void> set_title(const std::string& window, std::string title) override {
    if (!has_window(window)) return fail(fmt::format("no window labelled {}", window));
    on_main_thread([this, window, title = std::move(title)] {
      if (Window* w = find(window); w && w->window) {
        gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
      }
    });
    return {};
  }

  void run(const std::function<void(RunEvent)>& on_event) override {
    on_event_ = &on_event;
    if (open_windows_ > 0) {
      watch_exit_signals();
      gtk_main();
      unwatch_exit_signals();
    }
    on_event(RunEvent::Exit);
    on_event_ = nullptr;
  }

  void request_exit() override {
    on_main_thread([this] {
      for (const auto& w : windows_) {
        if (w->window) gtk_window_close(GTK_WINDOW(w->window));
      }
    });
  }

 private:
  void on_main_thread(std::function<void()> work) {
    if (std::this_thread::get_id() == main_thread_) return work();
    auto* task = new std::function<void()>(std::move(work));
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
          (*task)();
          return G_SOURCE_REMOVE;
        },
        task);
  }

  // SIGTERM and SIGINT end the program as closing its window does: the device libraries' JACK
  // clients, left to the server by a process killed outright, stall a synchronous server for
  // seconds and cost an ordinary one drop-outs. A second signal ends the process at once, so an
  // exit that hangs can still be stopped.
  void watch_exit_signals() {
    for (const int signal : {SIGTERM, SIGINT}) {
      signal_sources_.push_back(g_unix_signal_add(signal, &GtkHost::on_exit_signal, this));
    }
  }

  void unwatch_exit_signals() {
    for (const guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
  }

  static gboolean on_exit_signal(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    log_line("[shell] exit signal received");
    self->unwatch_exit_signals();
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    self->request_exit();
    return G_SOURCE_REMOVE;
  }

  Window* find(std::string_view label) {
    for (auto& w : windows_) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }

  static void set_default_icon(const ShellConfig& config) {
    if (!config.default_icon) return;
    GBytes* bytes = g_bytes_new_static(config.default_icon->data(), config.default_icon->size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide,
                                                kIconSide, kIconSide * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }

  void create_window(WebKitWebContext* context, const WindowSettings& settings) {
    auto w = std::make_unique<Window>();
    w->host = this;
    w->label = settings.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::kuvra",
                     G_CALLBACK(&GtkHost::on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler_in_world(content, kMessageChannel,
                                                                         kBridgeWorld);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, nullptr));
    g_object_unref(content);

    WebKitSettings* web = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(web, settings.scripts_enabled);
    webkit_settings_set_enable_developer_extras(web, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
    limit_to_what_the_page_uses(web);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(&GtkHost::on_web_process_terminated), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, settings.inner_size.width, settings.inner_size.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_inner_size.width;
    hints.min_height = settings.min_inner_size.height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_deletable(window, settings.closable);
    if (settings.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkHost::on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkHost::on_destroy), w.get());

    webkit_web_view_load_uri(w->view, start_uri(settings).c_str());
    if (settings.visible) gtk_widget_show_all(w->window);
    if (settings.focused) gtk_window_present(window);
#ifdef KUVRA_PAGE_DRIVER
    if (windows_.empty()) start_page_driver(w->view, window);
#endif
    ++open_windows_;
    windows_.push_back(std::move(w));
  }

  // The page is flat 2D markup and scripts: it draws no 3D, plays no sound or video, stores
  // nothing and has no history to go back to. Leaving those engines off keeps the web process
  // small; software painting in particular spares it a GL context and its buffers.
  static void limit_to_what_the_page_uses(WebKitSettings* web) {
    webkit_settings_set_hardware_acceleration_policy(web,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(web, FALSE);
    webkit_settings_set_enable_webgl(web, FALSE);
    webkit_settings_set_enable_webaudio(web, FALSE);
    webkit_settings_set_enable_media(web, FALSE);
    webkit_settings_set_enable_mediasource(web, FALSE);
    webkit_settings_set_enable_media_stream(web, FALSE);
    webkit_settings_set_enable_media_capabilities(web, FALSE);
    webkit_settings_set_enable_encrypted_media(web, FALSE);
    webkit_settings_set_enable_webrtc(web, FALSE);
    webkit_settings_set_enable_html5_database(web, FALSE);
    webkit_settings_set_enable_html5_local_storage(web, FALSE);
  }

  std::string start_uri(const WindowSettings& settings) const {
    if (!config_->dev_server_url.empty()) {
      return fmt::format("{}/{}", config_->dev_server_url, settings.start_address);
    }
    return fmt::format("{}/{}", kPageOrigin, settings.start_address);
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto asset = origin_of(uri) == kPageOrigin
                     ? resolve_page_asset(self->config_->page_assets, path ? path : "")
                     : std::nullopt;
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(asset->body.size());
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* w = static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const char* uri = webkit_web_view_get_uri(w->view);
    if (w->host->callbacks_.on_page_message) {
      w->host->callbacks_.on_page_message(w->label, origin_of(uri ? uri : ""), text);
    }
    g_free(text);
  }

  // Only the embedded page is shown: other addresses and new windows are refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !is_page_origin(*w->host->config_, origin_of(uri))) {
        log_line(fmt::format("[shell] refused navigation to {}", uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED && w->host->callbacks_.on_page_reset) {
      w->host->callbacks_.on_page_reset(w->label);
    }
  }

  static const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
      default:
        return "was ended";
    }
  }

  // The page lives in WebKit's web process. When that ends (a crash, memory pressure, the D-Bus
  // daemon going away, which WebKit's child processes end with), the window shows a page that
  // answers nothing until it loads again: it is reloaded, and the reload's start ends the old
  // page's subscriptions like any load. A page whose web process keeps ending right after its
  // reloads is left after a few tries instead of being reloaded for ever.
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const gint64 now = g_get_monotonic_time();
    if (w->reloaded_at == 0 || now - w->reloaded_at >= kReloadSettleMicroseconds) {
      w->failed_reloads = 0;
    }
    if (w->failed_reloads >= kMaxFailedReloads) {
      log_line(fmt::format(
          "[shell] the page's web process {} again, after {} reloads in a row: not reloaded again",
          termination_text(reason), w->failed_reloads));
      w->host->leave_page(*w);
      return;
    }
    ++w->failed_reloads;
    w->reloaded_at = now;
    log_line(fmt::format("[shell] the page's web process {}: reloading the page ({} of {})",
                         termination_text(reason), w->failed_reloads, kMaxFailedReloads));
    webkit_web_view_reload(view);
  }

  // The last picture of a page left in the window would look alive while nothing answers it: the
  // window shows a plain line in its place. The page's subscriptions are gone with it, and the
  // program hears that no page will show its connections any more.
  void leave_page(Window& w) {
    if (!w.window || !w.view) return;
    // Still emitting this signal: the view goes once the emission is over.
    GtkWidget* view = GTK_WIDGET(g_object_ref(w.view));
    gtk_container_remove(GTK_CONTAINER(w.window), view);
    w.view = nullptr;
    g_idle_add(
        [](gpointer view) -> gboolean {
          g_object_unref(view);
          return G_SOURCE_REMOVE;
        },
        view);
    GtkWidget* label = gtk_label_new(kPageLostText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(label, 24);
    gtk_widget_set_margin_end(label, 24);
    gtk_container_add(GTK_CONTAINER(w.window), label);
    gtk_widget_show(label);
    if (callbacks_.on_page_reset) callbacks_.on_page_reset(w.label);
    if (on_event_) (*on_event_)(RunEvent::PageLost);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->host->on_event_) (*w->host->on_event_)(RunEvent::ExitRequested);
    return FALSE;  // the exit goes on
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->window = nullptr;
    w->view = nullptr;
    if (--w->host->open_windows_ == 0) gtk_main_quit();
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(self->queue_mutex_);
      batch.swap(self->outgoing_);
      self->drain_source_ = 0;
    }
    for (const auto& [label, message] : batch) {
      Window* w = self->find(label);
      if (!w || !w->view) continue;
      // The message goes in as a JSON string literal (ASCII) and is parsed by the page.
      const std::string script = fmt::format(
          "window.{0} && window.{0}({1})", kReceiveFunction,
          nlohmann::json(message).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
      webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
  }

  const ShellConfig* config_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  HostCallbacks callbacks_;
  std::vector<std::unique_ptr<Window>> windows_;
  int open_windows_ = 0;
  std::thread::id main_thread_;
  const std::function<void(RunEvent)>* on_event_ = nullptr;

  std::mutex queue_mutex_;
  std::deque<std::pair<std::string, std::string>> outgoing_;
  guint drain_source_ = 0;
  std::vector<guint> signal_sources_;
};

}  // namespace

std::shared_ptr<WebViewHost> make_gtk_host() { return std::make_shared<GtkHost>(); }

}  // namespace kuvra::shell
