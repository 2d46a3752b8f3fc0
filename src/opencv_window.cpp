// The preview window through OpenCV's highgui, in the window module.
// Debian's highgui is built on Qt, which aborts the whole process when it
// cannot reach its platform, so every call here first makes sure a window
// can be had and otherwise does nothing.
#include "backends.hpp"
#include "console.hpp"
#include "guard.hpp"
#include "vedrano.h"
#include "window_module.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vedrano {
namespace {

using Clock = std::chrono::steady_clock;

// How long the probe waits for an X server to accept and answer; a server
// that accepts and stays silent would otherwise hold the host for ever.
constexpr std::chrono::milliseconds kProbeLimit{1500};

// Milliseconds left until `deadline`, at least 0.
int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`, through interrupted waits.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, msLeft(deadline));
        if (n > 0)
            return (p.revents & events) != 0;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// A non-blocking connect that gives up at `deadline`; -1 on failure.
int connectBefore(int family, const sockaddr *address, socklen_t length,
                  Clock::time_point deadline) {
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, address, length) == 0)
        return fd;
    int error = 0;
    socklen_t size = sizeof error;
    if (errno == EINPROGRESS && waitFor(fd, POLLOUT, deadline) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
        return fd;
    close(fd);
    return -1;
}

int connectUnix(const std::string &path, bool abstract, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0; // abstract names start with a NUL
    if (path.size() + offset >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    return connectBefore(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), length, deadline);
}

int connectTcp(const std::string &host, int port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0 && msLeft(deadline) > 0; a = a->ai_next)
        fd = connectBefore(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
    freeaddrinfo(found);
    return fd;
}

// Opens a stream to the X server that DISPLAY names ("[proto/][host]:N[.S]"),
// or returns -1.
int connectDisplay(std::string_view name, Clock::time_point deadline) {
    std::string_view protocol;
    if (const auto slash = name.find('/'); slash != std::string_view::npos && name[0] != '/') {
        protocol = name.substr(0, slash);
        name.remove_prefix(slash + 1);
    }
    const auto colon = name.rfind(':');
    if (colon == std::string_view::npos)
        return -1;
    std::string host(name.substr(0, colon));
    const std::string_view rest = name.substr(colon + 1);
    const int number = std::atoi(std::string(rest).c_str());
    if (rest.empty() || rest[0] < '0' || rest[0] > '9' || number > 59535)
        return -1;
    if (!host.empty() && host[0] == '/') // a socket path, as some launchers set it
        return connectUnix(host, false, deadline);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix"))) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        int fd = connectUnix(path, true, deadline);
        if (fd < 0)
            fd = connectUnix(path, false, deadline);
        return fd;
    }
    return connectTcp(host.empty() ? "localhost" : host, 6000 + number, deadline);
}

// Whether an X server answers the first request of the protocol in time.
// Any answer counts (even a refusal for want of authentication): the real
// connection below then settles the rest.  Returns the open connection,
// or -1.
int answeringServer(const char *name) {
    const auto deadline = Clock::now() + kProbeLimit;
    const int fd = connectDisplay(name, deadline);
    if (fd < 0)
        return -1;
    // Connection setup: little-endian, protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool answers = false;
    if (send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup)) {
        // The whole reply is read before closing: a client that leaves with
        // the reply unread makes the server reset the next connection, which
        // would be the real one below.
        unsigned char header[8];
        std::size_t got = 0, want = sizeof header;
        while (got < want && waitFor(fd, POLLIN, deadline)) {
            unsigned char chunk[4096];
            const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, want - got), 0);
            if (n <= 0)
                break;
            for (ssize_t k = 0; k < n && got + k < sizeof header; ++k)
                header[got + k] = chunk[k];
            if (got < sizeof header && got + n >= sizeof header)
                want = sizeof header + 4u * (header[6] | header[7] << 8); // extra length
            got += static_cast<std::size_t>(n);
        }
        answers = got >= 1 && header[0] <= 2;
    }
    if (!answers) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks libxcb, the library Qt itself connects through, whether the display
// accepts a connection with the user's credentials.  Loaded at run time so
// the library does not link X directly.
bool xcbConnects(const char *name) {
    void *xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return false;
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool answers = false;
    if (connect && hasError && disconnect) {
        void *conn = connect(name, nullptr);
        answers = conn && hasError(conn) == 0;
        if (conn)
            disconnect(conn);
    }
    // libxcb stays loaded: highgui links it anyway, and unloading a library
    // that registered atexit handlers is not safe.
    return answers;
}

// Qt loads the platform QT_QPA_PLATFORM names and aborts when it cannot;
// only these three are known to work where an X server answers.
bool qtPlatformFits() {
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform)
        return true; // Qt 5 then picks xcb
    std::string_view name(platform);
    name = name.substr(0, name.find(':')); // options follow a colon
    return name == "xcb" || name == "offscreen" || name == "minimal";
}

bool probeDisplay() {
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name || !qtPlatformFits())
        return false;
    const int probe = answeringServer(name);
    if (probe < 0)
        return false;
    // Closed only after the real connection: Xvfb may reset a connection that
    // arrives while it is still closing the one before.
    const bool connects = xcbConnects(name);
    close(probe);
    return connects;
}

} // namespace
} // namespace vedrano

// The module's export, when a program links its object in (the tests): weak
// and hidden, so that in the shared library it is null and nothing outside
// can stand in for it.
extern "C" __attribute__((weak, visibility("hidden"))) const vedrano::WindowCalls *
vedranoWindowCalls(void);

namespace vedrano {
namespace {

// The module's calls once a display answers; nullptr when none does or the
// module cannot be loaded (told once on the console).
const WindowCalls *loadedCalls() {
    static const WindowCalls *const calls = []() -> const WindowCalls * {
        if (!probeDisplay())
            return nullptr;
        std::string why;
        const WindowCalls *found =
            vedranoWindowCalls // linked in, not loaded
                ? checkedCalls(vedranoWindowCalls(), "the linked-in window module", why)
                : loadWindowModule(reinterpret_cast<const void *>(&vedranoSetPreview), why);
        if (!found)
            say(("the window module cannot be loaded: " + why).c_str());
        return found;
    }();
    return calls;
}

class OpenCvWindow final : public PreviewWindow {
  public:
    void create(const char *title) override {
        if (const WindowCalls *calls = loadedCalls()) {
            calls->create(title);
            made_ = true;
        }
    }
    void show(const char *title, const cv::Mat &image) override {
        if (const WindowCalls *calls = loadedCalls()) {
            calls->show(title, image);
            made_ = true;
        }
    }
    int waitKey(int ms) override {
        const WindowCalls *calls = loadedCalls();
        return calls ? calls->waitKey(ms) : -1;
    }
    // Only a window that was made is destroyed: a host that never showed
    // one never loads the toolkit for it.
    void destroy(const char *title) override {
        if (made_)
            loadedCalls()->destroy(title);
        made_ = false;
    }

  private:
    bool made_ = false;
};

// What the window calls reach when the host said "no preview here".
class NoWindow final : public PreviewWindow {
  public:
    void create(const char *) override {}
    void show(const char *, const cv::Mat &) override {}
    int waitKey(int) override { return -1; }
    void destroy(const char *) override {}
};

bool allowed = true;

} // namespace

bool displayAnswers() {
    return loadedCalls() != nullptr;
}

PreviewWindow &openCvWindow() {
    static OpenCvWindow instance;
    return instance;
}

bool previewAllowed() noexcept {
    return allowed;
}

PreviewWindow &noWindow() {
    static NoWindow instance;
    return instance;
}

} // namespace vedrano

extern "C" {

VEDRANO_API int32_t vedranoSetPreview(int32_t allowed) {
    return vedrano::guarded<int32_t>(-3, [&] {
        if (allowed != 0 && allowed != 1) {
            vedrano::setLastError("vedranoSetPreview: 0 or 1");
            return -1;
        }
        if (myGrabber) {
            vedrano::setLastError("vedranoSetPreview: call it before startCapture");
            return -1;
        }
        vedrano::allowed = allowed == 1;
        return 0;
    });
}

} // extern "C"
