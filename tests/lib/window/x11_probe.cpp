/*
 * Finds a window by its title on an X display, reads its place, size, hints and pixels, and asks
 * it to close, all over one connection that the constructor opens and the destructor closes.
 * Callers check connected() first, because the other methods use the connection without testing
 * it, and then hand the id from find() to the pixel and close calls. A window may vanish between
 * two requests, so protocol errors are swallowed and appear as failed calls or empty results.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>

namespace window_test {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// A window may be unmapped or gone between two requests; such errors are
// answers ("not now"), not reasons to end the test process.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Reads at most 1024 four-byte units, so 4096 bytes. A property of another type comes back as
// Success with no items, which gives an empty string just as a missing property does.
std::string property_text(Display* d, Window w, const char* name, Atom type) {
  Atom atom = XInternAtom(d, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1024, False, type, &actual, &format, &count, &after, &data) != Success)
    return {};
  std::string text = data && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string();
  if (data) XFree(data);
  return text;
}

bool has_property(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A missing property also returns Success, with the actual type set to None, so both are tested.
  const bool found = XGetWindowProperty(d, w, atom, 0, 1, False, AnyPropertyType, &actual, &format, &count, &after,
                                        &data) == Success &&
                     actual != None;
  if (data) XFree(data);
  return found;
}

}  // namespace

X11Probe::X11Probe(const std::string& display) {
  // The handler belongs to the whole process, not to this display. Xlib's default handler would
  // exit on the first protocol error.
  XSetErrorHandler(ignore_errors);
  m_display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
}

X11Probe::~X11Probe() {
  if (m_display) XCloseDisplay(dpy(m_display));
}

std::optional<WindowInfo> X11Probe::find(const std::string& title) {
  Display* d = dpy(m_display);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  // Lists only the root's direct children, from the bottom of the stack up, so of two windows with
  // the same title the lower one is found.
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<WindowInfo> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    const Window w = children[i];
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    std::string name = property_text(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    if (name.empty()) name = property_text(d, w, "WM_NAME", XA_STRING);
    if (name != title) continue;
    WindowInfo info;
    info.id = w;
    info.title = name;
    Window child = 0;
    // Translating the window's own corner (0, 0) gives its place on the root, inside any border.
    XTranslateCoordinates(d, w, root, 0, 0, &info.x, &info.y, &child);
    info.width = attrs.width;
    info.height = attrs.height;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      info.min_width = hints.min_width;
      info.min_height = hints.min_height;
    }
    info.has_icon = has_property(d, w, "_NET_WM_ICON");
    info.screen_width = DisplayWidth(d, DefaultScreen(d));
    info.screen_height = DisplayHeight(d, DefaultScreen(d));
    found = info;
  }
  if (children) XFree(children);
  return found;
}

std::optional<Rgb> X11Probe::pixel(unsigned long window, int x, int y) {
  Display* d = dpy(m_display);
  XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Takes eight bits a channel with red highest: 0xff8000 gives 255, 128, 0.
  return Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

std::optional<double> X11Probe::share_differing(unsigned long window, int width, int height, Rgb colour) {
  Display* d = dpy(m_display);
  XImage* image = XGetImage(d, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  long differing = 0, sampled = 0;
  // Starts at 1 and steps by 4: a 10 by 6 window is read at x = 1, 5, 9 and y = 1, 5, six samples.
  // A side of 1 pixel gives no samples, and the share is then 0.0.
  for (int y = 1; y < height; y += 4)
    for (int x = 1; x < width; x += 4) {
      const unsigned long p = XGetPixel(image, x, y);
      const Rgb c{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
      ++sampled;
      if (!(c == colour)) ++differing;
    }
  XDestroyImage(image);
  return sampled == 0 ? 0.0 : static_cast<double>(differing) / static_cast<double>(sampled);
}

void X11Probe::request_close(unsigned long window) {
  Display* d = dpy(m_display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &event);
  // XSendEvent only queues the request; without the flush it could sit in the buffer. Nothing here
  // waits for the window to close.
  XFlush(d);
}

// The steady clock never jumps back, but its zero point is arbitrary, so only differences between
// two readings mean anything.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ms_since(std::int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e6; }

}  // namespace window_test
