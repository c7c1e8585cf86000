/* Preloaded into the desk (LD_PRELOAD) by window_memory.py: signs the page in
 * with a token and walks the desk's pages, so that the window's memory can be
 * read after a working session. It wraps the two WebKit constructors the window
 * calls, the way the window tests watch the page, and needs no hook in the
 * program. The token and the pages come from the environment. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char *kWalker =
    "(() => {\n"
    "  const token = %s, pages = %s, pause = %s, rounds = %s;\n"
    "  if (!localStorage.getItem('corvantis.crm.token')) localStorage.setItem('corvantis.crm.token', token);\n"
    "  const go = (path) => { history.pushState(null, '', path); dispatchEvent(new PopStateEvent('popstate')); };\n"
    "  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));\n"
    /* How long a page takes to draw: from the route change to the last change
     * of the document before it first stays still for a quarter second (later
     * changes are the page's polls, not its drawing). */
    "  const drawn = (since) => new Promise((done) => {\n"
    "    let last = since;\n"
    "    const watch = new MutationObserver(() => { last = performance.now(); });\n"
    "    watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });\n"
    "    const check = () => {\n"
    "      if (performance.now() - last < 250) return setTimeout(check, 25);\n"
    "      watch.disconnect(); done(last - since);\n"
    "    };\n"
    "    setTimeout(check, 25);\n"
    "  });\n"
    "  addEventListener('load', async () => {\n"
    "    await sleep(pause);\n"
    "    console.log('walker:ready');\n"
    "    for (let round = 1; round <= rounds; round++) {\n"
    "      let drawing = 0;\n"
    "      for (const page of pages) {\n"
    "        const since = performance.now();\n"
    "        const shown = drawn(since);\n"
    "        go(page);\n"
    "        drawing += await shown;\n"
    "        await sleep(Math.max(0, pause - (performance.now() - since)));\n"
    "      }\n"
    "      console.log('walker:round ' + round + ' drawn in ' + Math.round(drawing) + ' ms');\n"
    "    }\n"
    "    go('/');\n"
    "    console.log('walker:done');\n"
    "  });\n"
    "})();";

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

static const char *env_or(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value && *value ? value : fallback;
}

__attribute__((constructor)) static void flush_every_line(void) { setvbuf(stdout, NULL, _IOLBF, 0); }

WebKitSettings *webkit_settings_new(void) {
  WebKitSettings *(*next)(void) = (WebKitSettings * (*)(void)) next_symbol("webkit_settings_new");
  WebKitSettings *settings = next();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

WebKitUserContentManager *webkit_user_content_manager_new(void) {
  WebKitUserContentManager *(*next)(void) =
      (WebKitUserContentManager * (*)(void)) next_symbol("webkit_user_content_manager_new");
  WebKitUserContentManager *manager = next();
  gchar *source = g_strdup_printf(kWalker, env_or("WALKER_TOKEN", "''"), env_or("WALKER_PAGES", "['/']"),
                                  env_or("WALKER_PAUSE_MS", "3000"), env_or("WALKER_ROUNDS", "1"));
  WebKitUserScript *script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_free(source);
  return manager;
}
