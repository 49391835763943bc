// Finding another program's top-level window by its title and asking it to close, on X11.
#include "platform/platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {

namespace {

// A window can vanish between listing and reading it; Xlib's default handler would end the
// program on the resulting BadWindow, so errors are swallowed while we talk to the server.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

class XConnection {
public:
    XConnection()
    {
        // Without DISPLAY (a Wayland-only session) there is no way to see other programs'
        // windows; callers then behave as if nothing was found.
        const char* name = std::getenv("DISPLAY");
        if (name && *name)
            m_display = XOpenDisplay(name);
        if (m_display)
            m_previousHandler = XSetErrorHandler(ignoreXError);
    }
    ~XConnection()
    {
        if (!m_display)
            return;
        XSync(m_display, False);
        XSetErrorHandler(m_previousHandler);
        XCloseDisplay(m_display);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* get() const { return m_display; }

private:
    Display* m_display = nullptr;
    XErrorHandler m_previousHandler = nullptr;
};

std::optional<std::string> utf8NetWmName(Display* display, Window window)
{
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // Titles longer than 64 KiB are not titles anyone types into upconfig.ini.
    if (XGetWindowProperty(display, window, netWmName, 0, 16384, False, utf8String, &type, &format,
            &count, &remaining, &data)
            != Success
        || !data)
        return std::nullopt;
    std::optional<std::string> result;
    if (type == utf8String && format == 8)
        result = std::string(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return result;
}

bool textPropertyToUtf8(Display* display, XTextProperty& property, std::string& out)
{
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that had no equivalent; they make the title differ.
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) != Success || !list) {
        if (list)
            XFreeStringList(list);
        return false;
    }
    out.clear();
    for (int i = 0; i < count; ++i)
        out += list[i];
    XFreeStringList(list);
    return true;
}

// WM_NAME may be STRING (Latin-1) or COMPOUND_TEXT (what Xt and older toolkits write for
// Chinese titles); Xlib converts either to UTF-8.
std::optional<std::string> utf8WmName(Display* display, Window window)
{
    XTextProperty property {};
    if (!XGetWMName(display, window, &property) || !property.value)
        return std::nullopt;
    std::string name;
    bool converted = textPropertyToUtf8(display, property, name);
    if (!converted) {
        // Xlib decodes COMPOUND_TEXT through the converters of the current locale; a program
        // started in the C locale has none for Chinese, so borrow a UTF-8 locale for the call.
        const char* current = std::setlocale(LC_CTYPE, nullptr);
        const std::string saved = current ? current : "C";
        if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
            converted = textPropertyToUtf8(display, property, name);
            std::setlocale(LC_CTYPE, saved.c_str());
        }
    }
    XFree(property.value);
    if (!converted)
        return std::nullopt;
    return name;
}

bool hasTitle(Display* display, Window window, const std::string& title)
{
    if (auto name = utf8NetWmName(display, window))
        return *name == title;
    if (auto name = utf8WmName(display, window))
        return *name == title;
    return false;
}

std::vector<Window> childrenTopFirst(Display* display, Window parent)
{
    Window root = 0;
    Window parentOfParent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (!XQueryTree(display, parent, &root, &parentOfParent, &children, &count))
        return result;
    // XQueryTree lists bottom to top; the topmost window is the one a user would mean.
    for (unsigned int i = count; i > 0; --i)
        result.push_back(children[i - 1]);
    if (children)
        XFree(children);
    return result;
}

} // namespace

WindowHandle findTopLevelWindow(const std::string& titleUtf8)
{
    XConnection connection;
    Display* display = connection.get();
    if (!display)
        return 0;
    const Window root = DefaultRootWindow(display);
    // Without a window manager clients are children of the root; a reparenting window manager
    // puts each client inside a frame, one level further down.
    const std::vector<Window> topLevel = childrenTopFirst(display, root);
    for (Window window : topLevel) {
        if (hasTitle(display, window, titleUtf8))
            return static_cast<WindowHandle>(window);
    }
    for (Window frame : topLevel) {
        for (Window window : childrenTopFirst(display, frame)) {
            if (hasTitle(display, window, titleUtf8))
                return static_cast<WindowHandle>(window);
        }
    }
    return 0;
}

void requestWindowClose(WindowHandle handle)
{
    XConnection connection;
    Display* display = connection.get();
    if (!display || handle == 0)
        return;
    const auto window = static_cast<Window>(handle);
    const Atom wmProtocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom wmDeleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);

    // Only a window that asks for WM_DELETE_WINDOW can be asked; anything else could only be
    // destroyed or killed, which would lose the other program's unsaved work.
    Atom* protocols = nullptr;
    int count = 0;
    bool acceptsDelete = false;
    if (XGetWMProtocols(display, window, &protocols, &count) && protocols) {
        for (int i = 0; i < count; ++i)
            acceptsDelete = acceptsDelete || protocols[i] == wmDeleteWindow;
        XFree(protocols);
    }
    if (!acceptsDelete)
        return;

    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = wmProtocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(wmDeleteWindow);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

} // namespace platform
