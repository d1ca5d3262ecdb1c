// window-shot TITLE OUT.png: writes what the top-level window with that title shows on the X display
// ($DISPLAY) as a PNG. For looking at the desktop app under Xvfb (scripts/screenshot).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Looks only at the root's direct children, so a title on a window nested inside a window
// manager's frame is not matched. Titles must be equal in full; the first viewable match wins, and
// 0 means none.
Window FindWindow(Display* display, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      // The title is compared first, so attributes are requested only for a match. An unmapped
      // window with the same title is passed over, since XGetImage needs a viewable one.
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      // Xlib allocated the name, so it is released whether or not it matched.
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

int Shoot(Display* display, Window window, const char* output) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  // With main's error handler installed, a failed X request comes back here as null instead of
  // ending the process.
  if (image == nullptr) {
    std::fputs("window-shot: the window's image could not be read\n", stderr);
    return 1;
  }
  const int width = attributes.width;
  const int height = attributes.height;
  std::vector<guchar> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Rows are packed without padding: at width 100, x = 2 and y = 1 give offset (100 + 2) * 3 =
      // 306.
      guchar* out =
          &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
               3];
      // The shifts fit masks 0xff0000, 0xff00 and 0xff: pixel 0x336699 becomes bytes 0x33, 0x66,
      // 0x99.
      out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
      out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
      out[2] = static_cast<guchar>(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);
  // The pixbuf borrows the buffer without copying or freeing it, so rgb must outlive the pixbuf.
  // The row stride is width * 3, matching the packing above.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                               width * 3, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, output, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    std::fprintf(stderr, "window-shot: %s\n", error != nullptr ? error->message : "could not save");
    g_clear_error(&error);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: window-shot TITLE OUT.png\n", stderr);
    return 2;
  }
  // A window that goes away while the windows are listed must not end the program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("window-shot: cannot open the display (is DISPLAY set?)\n", stderr);
    return 1;
  }
  const Window window = FindWindow(display, argv[1]);
  // Stays 1 when no window is found; a usage error exits with 2 instead.
  int result = 1;
  if (window == 0) {
    std::fprintf(stderr, "window-shot: no visible window titled \"%s\"\n", argv[1]);
  } else {
    result = Shoot(display, window, argv[2]);
  }
  XCloseDisplay(display);
  return result;
}
