// Looks at windows on the X display from outside, the way a user's desktop
// sees them: for the window tests under Xvfb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace window_test {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct WindowInfo {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;  // from WM_NORMAL_HINTS; 0 when not set
  bool has_icon = false;              // _NET_WM_ICON is set
  int screen_width = 0, screen_height = 0;
};

class X11Probe {
 public:
  // Opens `display` (such as ":99"), or $DISPLAY when it is empty.
  explicit X11Probe(const std::string& display = "");
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool connected() const { return m_display != nullptr; }
  // The first viewable top-level window whose title is exactly `title`.
  std::optional<WindowInfo> find(const std::string& title);
  // The colour of one pixel of a window; none while it cannot be read.
  std::optional<Rgb> pixel(unsigned long window, int x, int y);
  // The share (0 to 1) of the window's pixels, sampled every 4 pixels across
  // and down, whose colour differs from `colour`; none while it cannot be read.
  std::optional<double> share_differing(unsigned long window, int width, int height, Rgb colour);
  // Asks the window to close, as the title bar's close button does.
  void request_close(unsigned long window);

 private:
  void* m_display = nullptr;
};

// The time since `start` in milliseconds.
double ms_since(std::int64_t start_ns);
std::int64_t now_ns();

}  // namespace window_test
