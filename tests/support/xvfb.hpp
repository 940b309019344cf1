// A private X display for window tests: Xvfb on a display number it picks
// itself (-displayfd), stopped by its process id when the fixture ends; and
// the few X client calls the tests need (find a top-level window by name,
// ask it to close as a window manager would).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/test_util.hpp"

namespace quorvel::test {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                             "1280x800x24", "-nolisten", "tcp", "-noreset"});
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  std::optional<Child> server_;
  std::string display_;
};

// An X client connection, closed at the end of its scope.
class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  explicit operator bool() const { return dpy_ != nullptr; }

  // A child of the root window titled `name`, or 0.
  Window find(const std::string& name) {
    Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(dpy_, root, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && !found; ++i) {
        char* title = nullptr;
        if (XFetchName(dpy_, children[i], &title) && title) {
          if (name == title) found = children[i];
          XFree(title);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }

  XWindowAttributes attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return a;
  }

  // The window's WM_CLASS as "instance/class".
  std::string wm_class(Window w) {
    XClassHint hint{};
    std::string text;
    if (XGetClassHint(dpy_, w, &hint)) {
      text = std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return text;
  }

  // WM_DELETE_WINDOW, as a window manager sends it when the operator closes
  // the window.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
};

}  // namespace quorvel::test
