/*
 * Lets an outside test drive the program's first window over a Unix socket named by
 * KUVRA_PAGE_DRIVER_SOCKET. Each connection sends newline-terminated JSON requests (eval, shot,
 * window_text) and receives one JSON line per request. A client runs as a loop on the main loop:
 * read_next, on_line, handle, an optional WebKit callback, then answer, which writes the reply and
 * calls read_next again, so one request per connection is in flight at a time. Each Client holds
 * its own references, released by close_client when the peer hangs up or a write fails.
 * use_test_update_server points the updater at a test server taken from the environment.
 */
#include "shell/page_driver.hpp"

#include <cairo.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "common/log.hpp"

namespace kuvra::shell {

namespace {

using json = nlohmann::json;

// The program's first window and its page, for every connection.
struct Target {
  // References taken in start_page_driver and kept for the program's lifetime.
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
};

// One test connection: requests are handled one at a time, in order.
struct Client {
  // Each client holds its own references so the view and window stay valid while its requests are
  // pending.
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  // Kept on the client because the snapshot completes asynchronously and on_snapshot needs the
  // path.
  std::string shot_path;
};

// Declared ahead because answer and on_line close the request loop through it.
void read_next(Client* client);

// Ends the client's loop; callers return right after, since the pointer is freed here.
void close_client(Client* client) {
  g_object_unref(client->input);
  g_object_unref(client->connection);
  g_object_unref(client->view);
  g_object_unref(client->window);
  delete client;
}

void answer(Client* client, const json& reply) {
  // Dumped compactly on one line, as the newline ends each reply; invalid UTF-8 is replaced rather
  // than thrown on.
  const std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(client->connection));
  // A blocking write; on failure the client is closed and no further request is read.
  if (!g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr)) {
    return close_client(client);
  }
  // The next request is read only after this reply is written.
  read_next(client);
}

// Takes ownership of the error and frees it; a null error yields the text "failed".
json failure(GError* error) {
  json reply{{"ok", false}, {"error", error ? error->message : "failed"}};
  if (error) g_error_free(error);
  return reply;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<Client*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) return answer(client, failure(error));
  json reply{{"ok", true}, {"value", nullptr}};
  // Undefined answers null; otherwise the value's JSON text is parsed without exceptions, so a
  // script returning 2 answers {"ok":true,"value":2}.
  if (!jsc_value_is_undefined(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text) reply["value"] = json::parse(text, nullptr, false);
    g_free(text);
  }
  g_object_unref(value);
  answer(client, reply);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<Client*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) return answer(client, failure(error));
  const bool saved =
      cairo_surface_write_to_png(surface, client->shot_path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  answer(client, saved ? json{{"ok", true}} : json{{"ok", false}, {"error", "cannot write png"}});
}

// A view with no parent has been taken out of the window, meaning the page is gone.
bool page_left(Client* client) { return !gtk_widget_get_parent(GTK_WIDGET(client->view)); }

// What the window shows once its page is gone is no web view's: the window draws it.
void shot_window(Client* client) {
  GtkWidget* widget = GTK_WIDGET(client->window);
  // Renders the whole window at its allocated size into an ARGB image, synchronously, so the reply
  // follows at once.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(widget),
                                 gtk_widget_get_allocated_height(widget));
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  const bool saved =
      cairo_surface_write_to_png(surface, client->shot_path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  answer(client, saved ? json{{"ok", true}} : json{{"ok", false}, {"error", "cannot write png"}});
}

json window_text(Client* client) {
  // A value is reported only when the window's single child is a label; anything else yields null.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(client->window));
  if (!child || !GTK_IS_LABEL(child)) return json{{"ok", true}, {"value", nullptr}};
  return json{{"ok", true}, {"value", gtk_label_get_text(GTK_LABEL(child))}};
}

void handle(Client* client, const std::string& line) {
  // Parsed without exceptions; bad JSON or a non-object gives an empty op and so an "unknown
  // request" reply.
  const json request = json::parse(line, nullptr, false);
  const std::string op = request.is_object() ? request.value("op", "") : "";
  if (op == "eval" && request.contains("script") && request["script"].is_string()) {
    const std::string script = request["script"];
    webkit_web_view_evaluate_javascript(client->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &on_evaluated, client);
  } else if (op == "shot" && request.contains("path") && request["path"].is_string()) {
    client->shot_path = request["path"];
    // With the page gone, the window is drawn instead of asking the detached view for a snapshot.
    if (page_left(client)) return shot_window(client);
    webkit_web_view_get_snapshot(client->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &on_snapshot, client);
  } else if (op == "window_text") {
    answer(client, window_text(client));
  } else {
    answer(client, json{{"ok", false}, {"error", "unknown request"}});
  }
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* client = static_cast<Client*>(data);
  gsize length = 0;
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                          &length, nullptr);
  // Null on end of stream or a read error.
  if (!line) return close_client(client);  // the test hung up
  // The returned length is used so the copy is exact.
  const std::string text(line, length);
  g_free(line);
  handle(client, text);
}

void read_next(Client* client) {
  g_data_input_stream_read_line_async(client->input, G_PRIORITY_DEFAULT, nullptr, &on_line, client);
}

// Each connection becomes its own client, so several tests may connect at once, each served in
// order.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  const auto* target = static_cast<const Target*>(data);
  auto* client = new Client;
  client->view = WEBKIT_WEB_VIEW(g_object_ref(target->view));
  client->window = GTK_WINDOW(g_object_ref(target->window));
  client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  client->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  read_next(client);
  return TRUE;
}

}  // namespace

void start_page_driver(WebKitWebView* view, GtkWindow* window) {
  const char* path = std::getenv("KUVRA_PAGE_DRIVER_SOCKET");
  // Unset or empty means no driver at all.
  if (!path || !*path) return;
  // A leftover socket file would make the bind below fail.
  unlink(path);  // left behind by an earlier run of the program (e.g. before its restart)
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    log_line(std::string("[page driver] cannot listen: ") + error->message);
    g_error_free(error);
    g_object_unref(address);
    g_object_unref(service);
    return;
  }
  g_object_unref(address);
  // Both live as long as the program, as the service does.
  auto* target = new Target{WEBKIT_WEB_VIEW(g_object_ref(view)), GTK_WINDOW(g_object_ref(window))};
  g_signal_connect(service, "incoming", G_CALLBACK(&on_incoming), target);
  g_socket_service_start(service);  // lives as long as the program
  log_line(std::string("[page driver] listening on ") + path);
}

std::filesystem::path use_test_update_server(UpdaterSettings& settings) {
  const char* endpoint = std::getenv("KUVRA_TEST_UPDATE_ENDPOINT");
  const char* key = std::getenv("KUVRA_TEST_UPDATE_PUBKEY");
  const char* ca = std::getenv("KUVRA_TEST_UPDATE_CA");
  // All three are required; otherwise the settings stay untouched and an empty path is returned.
  if (!endpoint || !key || !ca) return {};
  settings.endpoints = {endpoint};
  settings.public_key = key;
  log_line(std::string("[page driver] updates from ") + endpoint);
  // The endpoints are replaced by the single test endpoint; the CA file's path is handed back to
  // the caller.
  return ca;
}

}  // namespace kuvra::shell
