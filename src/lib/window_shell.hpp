// The window shell: one GTK window whose whole surface is a WebKit web view
// showing a page from an asset table, with the page reaching the engine
// through the one command `crm`. run_window (window.hpp) runs it with the
// interface's own files and the router; the window's tests run it with a page
// of their own.
//
// Only the window's .cpp files see GTK and WebKit.
#pragma once

#include "lib/crm_command.hpp"

namespace lib {

class AssetTable;

// Identity and window settings, fixed when the program is built.
inline constexpr const char* kProductName = "Corvantis CRM";
inline constexpr const char* kVersion = "0.2.1";
inline constexpr const char* kPackageName = "corvantis-crm";
inline constexpr const char* kPackageDescription =
    "Corvantis CRM: the admissions and customer desk of an education centre, as a desktop app";
// Names the program to the system and names the web view's data folder (the
// page's browser storage: session token, preferences). Never change it: a new
// value would lose every user's stored sign-in and preferences.
inline constexpr const char* kAppIdentifier = "uz.corvantis.crm";
inline constexpr int kWindowWidth = 1480;
inline constexpr int kWindowHeight = 920;
inline constexpr int kMinWidth = 1120;
inline constexpr int kMinHeight = 700;
inline constexpr const char* kWindowBackground = "#F7F3EC";

#ifdef CORVANTIS_DEV_BUILD
inline constexpr BuildKind kBuildKind = BuildKind::development;
#else
inline constexpr BuildKind kBuildKind = BuildKind::release;
#endif

struct ShellSetup {
  const AssetTable* assets = nullptr;  // the page's files; must hold "/index.html"
  const AssetTable* icons = nullptr;   // PNG images of the window icon; may be null
  CrmDispatch dispatch;                // where `crm` calls go
  BuildKind build = kBuildKind;
};

// Builds the application context on a thread with an 8 MiB stack, then opens
// the window and runs the event loop on the calling thread (which must be the
// process's main thread, once per process) until the window closes. Returns
// the exit code as run_window describes it.
int run_shell(const ShellSetup& setup);

// Bounds the memory of the window's processes: the page's script heap and its
// optimising compilers, no GL context for the toolkit and no GL driver in the
// program (run_shell lets the page's process find its driver again once the
// web view is made); the program's malloc arenas are main's (configure_malloc).
// Changes the process's environment, so it is called before any other thread
// starts (run_shell calls it again, harmlessly).
void prepare_window_process();

// Closes the window from any thread; run_shell then returns 0. Does nothing
// when no window is open.
void close_window();

}  // namespace lib
