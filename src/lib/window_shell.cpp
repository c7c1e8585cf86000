#include "lib/window_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/result.hpp"
#include "lib/assets.hpp"
#include "lib/worker_pool.hpp"

namespace lib {

namespace {

// ---- GObject ownership ------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Runs `fn` on the GTK thread. Safe from any thread.
void dispatch(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- The application context ------------------------------------------------

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
constexpr const char* kScheme = "corvantis";

// Everything the shell needs to make the window, fixed at build time and put
// together once before the window exists.
struct AppContext {
  std::string title;
  std::string start_uri;
  BuildKind build = BuildKind::release;
  const AssetTable* assets = nullptr;
  std::vector<GRef<GdkPixbuf>> icons;  // empty when the icon cannot be loaded
  // The commands window `main`'s page may call: the program's own only; the
  // page reaches nothing of the shell itself.
  std::vector<std::string> commands;
};

// The window icon from the embedded PNG images, every size the table has; the
// window manager picks the one it shows. A failure only leaves the window
// without an icon.
std::vector<GRef<GdkPixbuf>> load_icons(const AssetTable* table) {
  std::vector<GRef<GdkPixbuf>> icons;
  if (table == nullptr) return icons;
  for (const auto& entry : table->entries()) {
    if (!std::string_view(entry.key).ends_with(".png")) continue;
    auto bytes = decompress_asset(*table, entry);
    if (!bytes) continue;
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (written && closed && pixbuf != nullptr) icons.emplace_back(GDK_PIXBUF(g_object_ref(pixbuf)));
  }
  return icons;
}

struct ContextResult {
  std::unique_ptr<AppContext> context;
  std::string failure;
};

ContextResult build_context(const ShellSetup& setup) {
  ContextResult out;
  auto ctx = std::make_unique<AppContext>();
  ctx->title = kProductName;
  ctx->build = setup.build;
  ctx->start_uri =
      setup.build == BuildKind::development ? std::string(kDevelopmentAddress) : std::string(kOwnOrigin) + "/";
  if (setup.assets == nullptr || setup.assets->find("/index.html") == nullptr) {
    out.failure = "the asset table has no entry page /index.html";
    return out;
  }
  ctx->assets = setup.assets;
  ctx->icons = load_icons(setup.icons);
  ctx->commands = {"crm"};
  out.context = std::move(ctx);
  return out;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for
// it. Returns the exit code of a failure, or 0 with `out` filled.
int build_context_on_thread(const ShellSetup& setup, ContextResult& out) {
  struct Job {
    const ShellSetup* setup;
    ContextResult* out;
  } job{&setup, &out};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        *j->out = build_context(*j->setup);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
    return 101;
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!out.context) {
    std::cerr << "Corvantis CRM: creating the generated application context failed: " << out.failure << std::endl;
    return 101;
  }
  return 0;
}

// ---- The shell --------------------------------------------------------------

struct Shell {
  const ShellSetup* setup = nullptr;
  const AppContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WorkerPool pool;
  bool answered_since_trim = false;
};

// The shell of this process; touched on the GTK thread only.
Shell* g_shell = nullptr;

// Answers the page's call: resolves its promise with the value or rejects it
// with the error text, a plain string. GTK thread only.
void answer_page(WebKitScriptMessageReply* reply, JSCContext* context, const CrmReply& answer) {
  if (!answer.ok) {
    webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
    return;
  }
  GRef<JSCValue> value(jsc_value_new_from_json(context, answer.text.c_str()));
  if (!value) {
    jsc_context_clear_exception(context);
    webkit_script_message_reply_return_error_message(reply, "error: the answer could not be given to the page");
    return;
  }
  webkit_script_message_reply_return_value(reply, value.get());
}

// The page calls `window.webkit.messageHandlers.crm.postMessage({op, args,
// token})`, which returns a promise of the engine's answer.
gboolean on_crm_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  JSCContext* context = jsc_value_get_context(value);
  // Only the program's own pages reach the engine; the window never shows
  // another, but a page that got there anyway is refused here too.
  const char* uri = webkit_web_view_get_uri(shell->view);
  if (uri == nullptr || !is_own_page(uri, shell->context->build)) {
    answer_page(reply, context, {false, db::app_error(db::ErrorCode::forbidden, std::string(kForeignPage)).text()});
    return TRUE;
  }
  // Decoding the text happens on the worker: it may be tens of megabytes.
  // A value that has no JSON form (a function, a cycle) arrives as nothing and
  // is refused like a call without `op`.
  g_autofree char* json_text = jsc_value_to_json(value, 0);
  if (json_text == nullptr) jsc_context_clear_exception(context);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  handle_crm_call(shell->pool, shell->setup->dispatch, json_text ? json_text : "null",
                  [reply, context](CrmReply answer) {
                    dispatch([reply, context, answer = std::move(answer)] {
                      answer_page(reply, context, answer);
                      if (g_shell != nullptr) g_shell->answered_since_trim = true;
                      webkit_script_message_reply_unref(reply);
                      g_object_unref(context);
                    });
                  });
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // One window only: nothing opens another.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Also what keeps a file dropped on the window from being opened in it.
  if (uri == nullptr || !may_navigate(uri, shell->context->build)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto served = serve_asset(*shell->context->assets, uri_path_and_query(uri ? uri : ""));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The interface's files are damaged.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  // The page's scripts see the type as a header too; nothing else is added
  // (no caching, no content-security policy).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::string app_folder(const char* base) {
  g_autofree char* path = g_build_filename(base, kAppIdentifier, nullptr);
  return path;
}

// The page's process releases its caches once it passes a share of this
// limit, instead of a limit taken from the computer's whole memory.
constexpr guint kPageMemoryLimitMb = 200;

struct MemoryPressureFree {
  void operator()(WebKitMemoryPressureSettings* settings) const { webkit_memory_pressure_settings_free(settings); }
};
using MemoryPressure = std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureFree>;

MemoryPressure page_memory_pressure() {
  MemoryPressure settings(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(settings.get(), kPageMemoryLimitMb);
  return settings;
}

// The web view looks for a GL display when it is made, only to learn what the
// page's process could hand it on the GPU; with hardware acceleration never
// used, the page's frames come as shared-memory images that the window draws
// with cairo. Opening the display loads the GL driver into the program (Mesa's
// megadriver with libLLVM: about 20 MiB, 8 of them written relocations, on
// any machine, GPU or not). Naming no GL vendor while the view is made skips
// that; the page's process, started later, needs its driver and finds it as
// usual. A value set from outside is kept, and then nothing is hidden. Should
// the view ever composite on the GPU, the program needs its display and this
// must go.
constexpr const char* kGlVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kNoGlVendors = "/nonexistent/no-gl-vendor.json";
bool g_gl_vendors_hidden = false;  // set by prepare_window_process, before any other thread

void hide_gl_vendors_from_program() {
  if (g_getenv(kGlVendorsVariable) != nullptr) return;
  g_setenv(kGlVendorsVariable, kNoGlVendors, TRUE);
  g_gl_vendors_hidden = true;
}

// Once, on the window's thread, right after the web view is made and before
// the page's processes are started (they take the program's environment).
void let_page_process_find_gl_drivers() {
  if (!g_gl_vendors_hidden) return;
  g_unsetenv(kGlVendorsVariable);
  g_gl_vendors_hidden = false;
}

// The page's context: its data and cache folders, memory limits, and the
// program's own scheme, which serves the interface's files.
GRef<WebKitWebContext> make_web_context(Shell& shell) {
  GRef<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", app_folder(g_get_user_data_dir()).c_str(),
                                      "base-cache-directory", app_folder(g_get_user_cache_dir()).c_str(), nullptr));
  GRef<WebKitWebContext> web(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", page_memory_pressure().get(), nullptr)));
  // One page that stays open all day: nothing is gained by keeping earlier
  // documents or their resources in memory.
  webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web.get(), kScheme, on_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return web;
}

// The commands the page may send, each answered by on_crm_message.
GRef<WebKitUserContentManager> make_content_manager(Shell& shell) {
  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  for (const auto& command : shell.context->commands) {
    const std::string signal = "script-message-with-reply-received::" + command;
    g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_crm_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), command.c_str(), nullptr);
  }
  return content;
}

GRef<WebKitSettings> make_view_settings(const Shell& shell) {
  GRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), shell.context->build == BuildKind::development);
  // The interface routes inside one document, so a back-forward cache of whole pages only holds memory.
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  // Forms, tables and charts draw well without compositing layers, which cost
  // the page's process about 270 MB (measured on the home page).
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The desk draws nothing in 3D; a WebGL context would start the GL driver's
  // compiler in the page's process (Mesa's llvmpipe where there is no GPU).
  webkit_settings_set_enable_webgl(settings.get(), FALSE);
  return settings;
}

WebKitWebView* make_web_view(Shell& shell) {
  const GRef<WebKitWebContext> web = make_web_context(shell);
  const GRef<WebKitUserContentManager> content = make_content_manager(shell);
  const GRef<WebKitSettings> settings = make_view_settings(shell);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager",
                                            content.get(), "settings", settings.get(), nullptr));
  let_page_process_find_gl_drivers();
  GdkRGBA background;
  gdk_rgba_parse(&background, kWindowBackground);
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  // A page process that crashed leaves an empty window; show the page again.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(v);
                   }),
                   nullptr);
  // The page is always shown at its own size: whatever tries to zoom it (a
  // key, the wheel with Ctrl, a pinch) is undone.
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                     auto* v = WEBKIT_WEB_VIEW(object);
                     if (webkit_web_view_get_zoom_level(v) != 1.0) webkit_web_view_set_zoom_level(v, 1.0);
                   }),
                   nullptr);
  return view;
}

// Every reply the page asks for is built in the program's malloc heap and
// freed once sent; the holes it leaves between blocks still alive stay with
// the process (about 25 MiB after walking the desk's pages). Giving the free
// pages back to the system now and then, when calls were answered since the
// last time, keeps the program near what it really holds. The trim walks the
// whole heap, so it runs on a worker, never on the window's thread.
constexpr guint kTrimEverySeconds = 5;

void trim_heap_now_and_then(Shell& shell) {
  g_timeout_add_seconds(
      kTrimEverySeconds,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Shell*>(data);
        if (s->answered_since_trim) {
          s->answered_since_trim = false;
          s->pool.submit([] { malloc_trim(0); }, [] {});
        }
        return G_SOURCE_CONTINUE;
      },
      &shell);
}

void size_window(GtkWindow* window) {
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void set_icons(GtkWindow* window, const std::vector<GRef<GdkPixbuf>>& icons) {
  if (icons.empty()) return;
  GList* list = nullptr;
  for (const auto& icon : icons) list = g_list_append(list, icon.get());
  gtk_window_set_icon_list(window, list);
  g_list_free(list);
}

// The window's own colour behind the page until the page has painted.
void paint_background(GtkWidget* window) {
  GRef<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = std::string("window { background-color: ") + kWindowBackground + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // GTK leaves the native window without a background of its own, which shows
  // black until the first frame is drawn; give it the canvas colour instead.
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     GdkRGBA colour;
                     gdk_rgba_parse(&colour, kWindowBackground);
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     gdk_window_set_background_rgba(gtk_widget_get_window(widget), &colour);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                   }),
                   nullptr);
}

void make_window(Shell& shell) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The title is the product's for the whole run: the page's document title
  // is never copied to it.
  gtk_window_set_title(GTK_WINDOW(window), shell.context->title.c_str());
  size_window(GTK_WINDOW(window));
  set_icons(GTK_WINDOW(window), shell.context->icons);
  paint_background(window);
  shell.view = make_web_view(shell);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->window = nullptr;
                     gtk_main_quit();
                   }),
                   &shell);
  shell.window = window;
}

// The page's script engine sizes its heap from the computer's memory: on a
// desk with gigabytes free it lets garbage pile up walk after walk through the
// pages (hundreds of megabytes after a few minutes) before it collects it all.
// Telling it of a smaller computer makes it collect as it goes; the live heap
// of the interface is a few tens of megabytes. The web processes inherit this
// from the program's environment; a value set from outside is kept.
constexpr const char* kScriptHeapVariable = "JSC_forceRAMSize";
constexpr const char* kScriptHeapBytes = "268435456";  // 256 MiB

// The script engine's optimising compilers (DFG, and FTL above it) keep a
// second and third compiled copy of the hot functions with the profiles they
// are built from. A form-and-table interface that mostly waits on the
// engine's replies gains no drawing time from them that shows (measured page
// by page under Xvfb), while they cost the page's process about 10 MiB after
// a walk through the desk's pages (0–60 MiB from run to run, as the collector
// falls). The first, baseline compiler stays: without any compiler the pages
// drew about a third slower. A value set from outside is kept.
constexpr const char* kOptimizingJitVariable = "JSC_useDFGJIT";
constexpr const char* kOptimizingJitOff = "0";

// GTK 3 on X11 starts OpenGL when it opens the display, only to choose the
// visuals a GL widget would need; that loads the GL driver into the program
// (under Xvfb, Mesa's llvmpipe with libLLVM) and makes a context nothing uses:
// the window itself draws with cairo and the web view never composites with
// GL. A value set from outside is kept.
constexpr const char* kToolkitGlVariable = "GDK_GL";
constexpr const char* kToolkitGlOff = "disable";

// SIGTERM or SIGINT closes the window the way its close button does, so that
// the engine stops as it does then and empties its log. The toolkit's main
// loop takes the signal (blocking it instead would pass to the web processes,
// which then could not be stopped). The source goes after the first signal and
// the default comes back with it: a second signal ends the program at once.
void close_window_on_stop_signals(Shell& shell) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Shell*>(data);
          if (s->window != nullptr) gtk_widget_destroy(s->window);
          return G_SOURCE_REMOVE;
        },
        &shell);
  }
}

}  // namespace

void prepare_window_process() {
  g_setenv(kScriptHeapVariable, kScriptHeapBytes, FALSE);
  g_setenv(kToolkitGlVariable, kToolkitGlOff, FALSE);
  g_setenv(kOptimizingJitVariable, kOptimizingJitOff, FALSE);
  hide_gl_vendors_from_program();
}

int run_shell(const ShellSetup& setup) {
  prepare_window_process();
  ContextResult built;
  if (const int code = build_context_on_thread(setup, built); code != 0) return code;

  GError* error = nullptr;
  int argc = 0;
  char** argv = nullptr;
  g_set_prgname(kPackageName);
  g_set_application_name(kProductName);
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::cerr << "Corvantis CRM could not start: " << (error ? error->message : "the display could not be opened")
              << std::endl;
    if (error) g_error_free(error);
    return 101;
  }
  // The shell lives until the process ends: workers may still be answering
  // calls after the window has closed.
  auto* shell = new Shell();
  shell->setup = new ShellSetup(setup);
  shell->context = built.context.release();
  g_shell = shell;
  make_window(*shell);
  close_window_on_stop_signals(*shell);
  trim_heap_now_and_then(*shell);
  webkit_web_view_load_uri(shell->view, shell->context->start_uri.c_str());
  gtk_widget_show_all(shell->window);
  gtk_widget_grab_focus(GTK_WIDGET(shell->view));
  gtk_main();
  g_shell = nullptr;
  return 0;
}

void close_window() {
  dispatch([] {
    if (g_shell != nullptr && g_shell->window != nullptr) gtk_widget_destroy(g_shell->window);
  });
}

}  // namespace lib
