// A library the window test preloads into the real executable (LD_PRELOAD) to
// see what the page gets back from `crm`, without any hook in the program:
// it wraps two WebKit constructors the window calls, so that the page's console
// goes to the standard output and a small script runs on every page beside the
// interface. The script makes one call that must come back with a value and
// one that must be rejected, and logs what came back.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kProbe = R"js((async () => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.crm;
  if (!handler) return;
  const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: e instanceof Error ? e.message : String(e) }));
  const result = {
    location: location.href,
    value: await settle(handler.postMessage({ op: 'auth.me', args: null, token: null })),
    rejection: await settle(handler.postMessage({ op: 'settings.get', args: {}, token: null })),
  };
  console.log('probe-result:' + JSON.stringify(result));
})();)js";

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The page's console is written by the page's own process, which also loads
// this library; line by line, so the test sees it while the window is open.
__attribute__((constructor)) void flush_every_line() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

}  // namespace

extern "C" {

WebKitSettings* webkit_settings_new(void) {
  static auto next = real<WebKitSettings* (*)()>("webkit_settings_new");
  WebKitSettings* settings = next();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

WebKitUserContentManager* webkit_user_content_manager_new(void) {
  static auto next = real<WebKitUserContentManager* (*)()>("webkit_user_content_manager_new");
  WebKitUserContentManager* manager = next();
  WebKitUserScript* script = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

}  // extern "C"
