/* The benchmark's yardstick: a bare WebKitGTK window with default settings, the size of the
 * program's window, showing the same page files from a folder under the same address form. The
 * page's calls are answered with null, so that it boots and shows its search screen scanning as it
 * does in the program. Usage: bare_webview DIST_FOLDER */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* dist;

static const char* content_type(const char* path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  if (g_str_has_suffix(path, ".svg")) return "image/svg+xml";
  if (g_str_has_suffix(path, ".png")) return "image/png";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* file = g_build_filename(dist, path ? path : "", NULL);
  gchar* body = NULL;
  gsize size = 0;
  if (!g_file_get_contents(file, &body, &size, NULL)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", file);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(file));
    g_object_unref(stream);
  }
  g_free(file);
}

static void on_call(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                    gpointer data) {
  (void)content;
  WebKitWebView* view = WEBKIT_WEB_VIEW(data);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  GMatchInfo* match = NULL;
  GRegex* id = g_regex_new("\"id\":\"([A-Za-z0-9-]+)\"", 0, 0, NULL);
  if (g_regex_match(id, text, 0, &match)) {
    gchar* call = g_match_info_fetch(match, 1);
    gchar* script = g_strdup_printf(
        "window.__kuvraReceive('{\"type\":\"reply\",\"id\":\"%s\",\"ok\":true,\"value\":null}')",
        call);
    webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
    g_free(script);
    g_free(call);
  }
  g_match_info_free(match);
  g_regex_unref(id);
  g_free(text);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s DIST_FOLDER\n", argv[0]);
    return 2;
  }
  dist = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "kuvra", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kuvra");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kuvra");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "kuvra");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  g_signal_connect(content, "script-message-received::kuvra", G_CALLBACK(on_call), view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kuvra://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
