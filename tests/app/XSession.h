#pragma once
// A real X server for the window's end-to-end tests: Xvfb on a free display
// number, a connection to it that reads the screen and the patcher's windows
// (title, place, mapping) and asks a window to close as a close box does,
// xdotool for the player's pointer, and the patcher started as a process of
// that display.
#include "RunControl.h"
#include "TestSupport.h"

#include <QImage>
#include <QRect>

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vesktest {

// Whether two colours differ by at most Tolerance in each channel.
inline bool NearColour(QRgb A, QRgb B, int Tolerance) {
    return std::abs(qRed(A) - qRed(B)) <= Tolerance &&
           std::abs(qGreen(A) - qGreen(B)) <= Tolerance &&
           std::abs(qBlue(A) - qBlue(B)) <= Tolerance;
}

// Keeps a test's screenshot as NAME.png in VESK_SCREENSHOT_DIR, when set,
// for a look at what the test saw.
inline void KeepScreenshot(const QImage& Shot, const std::string& Name) {
    if (const char* dir = std::getenv("VESK_SCREENSHOT_DIR"); dir && *dir)
        Shot.save(QString::fromStdString(std::string(dir) + "/" + Name + ".png"));
}

class XServer {
public:
    XServer(int Width = 1280, int Height = 800) : fWidth(Width), fHeight(Height) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        fPid = ::fork();
        if (fPid < 0) throw std::runtime_error("fork failed");
        if (fPid == 0) {
            ::dup2(fds[1], 3);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string screen = std::to_string(Width) + "x" + std::to_string(Height) + "x24";
            // -displayfd picks a display number no other server uses.
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-br",
                     "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            Stop();
            throw std::runtime_error("Xvfb did not start");
        }
        fName = ":" + number;
    }
    ~XServer() { Stop(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& Name() const { return fName; }
    int Width() const { return fWidth; }
    int Height() const { return fHeight; }

private:
    void Stop() {
        if (fPid > 0) {
            ::kill(fPid, SIGTERM);
            WaitExit(fPid);
            fPid = -1;
        }
    }
    pid_t fPid = -1;
    std::string fName;
    int fWidth, fHeight;
};

// What the tests read from the X server, as another client would.
class XClient {
public:
    explicit XClient(const std::string& Display) {
        fConn = xcb_connect(Display.c_str(), nullptr);
        if (xcb_connection_has_error(fConn)) throw std::runtime_error("cannot connect to X");
        fRoot = xcb_setup_roots_iterator(xcb_get_setup(fConn)).data->root;
    }
    ~XClient() { xcb_disconnect(fConn); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The screen, or a part of it.
    QImage Grab(QRect Area = {}) {
        if (Area.isNull()) {
            auto* geo = xcb_get_geometry_reply(fConn, xcb_get_geometry(fConn, fRoot), nullptr);
            Area = QRect(0, 0, geo->width, geo->height);
            std::free(geo);
        }
        auto* reply = xcb_get_image_reply(
            fConn,
            xcb_get_image(fConn, XCB_IMAGE_FORMAT_Z_PIXMAP, fRoot, int16_t(Area.x()),
                          int16_t(Area.y()), uint16_t(Area.width()), uint16_t(Area.height()), ~0u),
            nullptr);
        if (!reply) return {};
        QImage image(xcb_get_image_data(reply), Area.width(), Area.height(), Area.width() * 4,
                     QImage::Format_RGB32);
        QImage copy = image.copy();
        std::free(reply);
        return copy;
    }

    // The mapped top-level windows of a process, in stacking order.
    std::vector<xcb_window_t> Windows(pid_t Pid) {
        std::vector<xcb_window_t> found;
        auto* tree = xcb_query_tree_reply(fConn, xcb_query_tree(fConn, fRoot), nullptr);
        if (!tree) return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t w = children[i];
            if (!Viewable(w)) continue;
            const std::string pid = Property(w, "_NET_WM_PID", XCB_ATOM_CARDINAL);
            if (pid.size() == 4 && *reinterpret_cast<const uint32_t*>(pid.data()) == uint32_t(Pid))
                found.push_back(w);
        }
        std::free(tree);
        return found;
    }

    bool Viewable(xcb_window_t W) {
        auto* attr =
            xcb_get_window_attributes_reply(fConn, xcb_get_window_attributes(fConn, W), nullptr);
        const bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attr);
        return viewable;
    }

    std::string Title(xcb_window_t W) {
        std::string t = Property(W, "_NET_WM_NAME", Atom("UTF8_STRING"));
        return t.empty() ? Property(W, "WM_NAME", XCB_ATOM_STRING) : t;
    }

    // The window's place on the screen and its size.
    QRect Geometry(xcb_window_t W) {
        auto* geo = xcb_get_geometry_reply(fConn, xcb_get_geometry(fConn, W), nullptr);
        if (!geo) return {};
        auto* tr = xcb_translate_coordinates_reply(
            fConn, xcb_translate_coordinates(fConn, W, fRoot, 0, 0), nullptr);
        const int x = tr ? int(tr->dst_x) : int(geo->x);
        const int y = tr ? int(tr->dst_y) : int(geo->y);
        QRect r(x, y, geo->width, geo->height);
        std::free(tr);
        std::free(geo);
        return r;
    }
    // A window of Pid of the given size, once one is on the screen; 0 if
    // none comes within Seconds.
    xcb_window_t WaitForWindow(pid_t Pid, QSize Size, double Seconds) {
        xcb_window_t found = 0;
        WaitUntil(
            [&] {
                for (xcb_window_t w : Windows(Pid))
                    if (Geometry(w).size() == Size) found = w;
                return found != 0;
            },
            Seconds);
        return found;
    }

    // The window's opacity as the compositor is told (0xffffffff opaque;
    // also when the window sets none).
    uint32_t Opacity(xcb_window_t W) {
        const std::string v = Property(W, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL);
        return v.size() == 4 ? *reinterpret_cast<const uint32_t*>(v.data()) : 0xffffffffu;
    }

    // What a close box does: the window is asked, and may refuse.
    void RequestClose(xcb_window_t W) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = W;
        ev.type = Atom("WM_PROTOCOLS");
        ev.data.data32[0] = Atom("WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(fConn, 0, W, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(fConn);
    }

private:
    xcb_atom_t Atom(const char* Name) {
        auto* r = xcb_intern_atom_reply(
            fConn, xcb_intern_atom(fConn, 0, uint16_t(std::strlen(Name)), Name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    std::string Property(xcb_window_t W, const char* Name, xcb_atom_t Type) {
        auto* r = xcb_get_property_reply(
            fConn, xcb_get_property(fConn, 0, W, Atom(Name), Type, 0, 4096), nullptr);
        if (!r) return {};
        std::string value(static_cast<const char*>(xcb_get_property_value(r)),
                          size_t(xcb_get_property_value_length(r)));
        std::free(r);
        return value;
    }

    xcb_connection_t* fConn = nullptr;
    xcb_window_t fRoot = 0;
};

// The player's pointer.
inline RunResult Xdotool(const std::string& Display, std::vector<std::string> Args) {
    Args.insert(Args.begin(), "xdotool");
    return Run(Args, "", {"DISPLAY=" + Display});
}
inline void ClickAt(const std::string& Display, QPoint At) {
    Xdotool(Display,
            {"mousemove", "--sync", std::to_string(At.x()), std::to_string(At.y()), "click", "1"});
}

// Starts Argv in Dir with extra environment entries; standard output and
// error go to ErrFile. The child dies with the test.
inline pid_t SpawnIn(const std::string& Dir, const std::vector<std::string>& Argv,
                     const std::vector<std::string>& Env, const std::string& ErrFile) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::chdir(Dir.c_str()) != 0) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        const int err = ::open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(null, 0);
        ::dup2(err, 1);
        ::dup2(err, 2);
        for (const auto& e : Env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : Argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// True once the process has ended; its exit code in Code.
inline bool Ended(pid_t Pid, int& Code) {
    int status = 0;
    const pid_t r = ::waitpid(Pid, &status, WNOHANG);
    if (r != Pid) return false;
    Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

} // namespace vesktest
