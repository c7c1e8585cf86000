// The program's window: the interface's own files and the router behind the
// shell. Kept apart from the shell so that the window's tests can run the
// shell on a page of their own without the interface's table in their binary.
#include "lib/window.hpp"

#include <utility>

#include "db/app.hpp"
#include "lib/assets.hpp"
#include "lib/router.hpp"
#include "lib/window_shell.hpp"

namespace lib {

int run_window(std::shared_ptr<db::App> app) {
  ShellSetup setup;
  setup.assets = &interface_assets();
  setup.icons = &icon_assets();
  // The command holds its own reference to the App for as long as it can be
  // called. Its replies are only written out for the page (run_crm_call).
  setup.dispatch = [app = std::move(app)](const std::string& op, const db::Json& args,
                                          const std::optional<std::string>& token) {
    return dispatch_op(app, op, args, token, db::ReplyUse::written_out);
  };
  return run_shell(setup);
}

}  // namespace lib
