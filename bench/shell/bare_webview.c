/* The benchmark's yardstick: a bare WebKitGTK window the size of the program's window, showing the
 * same page files from a folder under the same address form, with the same bridge script in a
 * world of its own. A stand-in for the native side answers the page's calls (its event
 * subscriptions with an id, the brand and version as the program gives them, every other command
 * with null), so that the page boots and shows its search screen scanning as it does in the
 * program. With --same-settings the web context and view get the settings the program gives its
 * own (software painting, no page cache, no media engines, the document-viewer cache model);
 * without, WebKit's defaults. Usage: bare_webview [--same-settings] DIST_FOLDER */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* dist;
static int next_listener = 1;
/* The program's brand and version, as its native side answers them (JSON inside a JS string). */
static const char* const kBrand =
    "{\"name\":\"KUVRA\",\"title\":\"KUVRA "
    "充电宝智能监测系统\",\"subtitle\":\"充电宝智能监测系统\"}";

/* The shell's bridge script, as the program injects it. */
static const char* const bridge_script =
    "(() => {\n"
    "  const channel = window.webkit.messageHandlers.kuvra;\n"
    "  const mark = () => document.documentElement?.setAttribute('data-kuvra-bridge', '');\n"
    "  mark();\n"
    "  document.addEventListener('readystatechange', mark);\n"
    "  window.addEventListener('message', (event) => {\n"
    "    if (event.source !== window) return;\n"
    "    const text = event.data?.kuvraBridge;\n"
    "    if (typeof text === 'string') channel.postMessage(text);\n"
    "  });\n"
    "})();";

static const char* content_type(const char* path) {
  if (g_str_has_suffix(path, ".html")) return "text/html; charset=utf-8";
  if (g_str_has_suffix(path, ".js")) return "text/javascript; charset=utf-8";
  if (g_str_has_suffix(path, ".css")) return "text/css; charset=utf-8";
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
    gchar* value;
    if (strstr(text, "\"shell:event.listen\""))
      value = g_strdup_printf("%d", next_listener++);
    else if (strstr(text, "\"get_brand\""))
      value = g_strdup(kBrand);
    else if (strstr(text, "\"shell:app.version\""))
      value = g_strdup("\"1.0.0\"");
    else
      value = g_strdup("null");
    gchar* script = g_strdup_printf(
        "window.__kuvraReceive('{\"type\":\"reply\",\"id\":\"%s\",\"ok\":true,\"value\":%s}')",
        call, value);
    g_free(value);
    webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
    g_free(script);
    g_free(call);
  }
  g_match_info_free(match);
  g_regex_unref(id);
  g_free(text);
}

/* What the program's host sets on its context and view (GtkHost in src/shell/gtk_host.cpp, with
 * limit_to_what_the_page_uses): kept in step with it, as the yardstick must match the program. */
static void use_the_programs_settings(WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* web = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
  webkit_settings_set_hardware_acceleration_policy(web, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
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

int main(int argc, char** argv) {
  const gboolean same_settings = argc == 3 && strcmp(argv[1], "--same-settings") == 0;
  if (argc != 2 && !same_settings) {
    g_printerr("usage: %s [--same-settings] DIST_FOLDER\n", argv[0]);
    return 2;
  }
  dist = argv[argc - 1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "kuvra", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kuvra");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kuvra");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(content, "kuvra",
                                                                       "kuvra-bridge");
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "kuvra-bridge", NULL, NULL);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  if (same_settings) use_the_programs_settings(context, WEBKIT_WEB_VIEW(view));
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
