// The preview window's toolkit calls live in a module of their own,
// vedrano1/window-highgui.so beside the shared library, loaded the first
// time a window is wanted: highgui brings in Qt, whose loading costs every
// host tens of milliseconds at start, and most hosts never show a window.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace vedrano {

struct WindowCalls {
    int version; // kWindowCallsVersion
    void (*create)(const char *title);
    void (*show)(const char *title, const cv::Mat &image);
    int (*waitKey)(int ms);
    void (*destroy)(const char *title);
};

inline constexpr int kWindowCallsVersion = 1;
inline constexpr const char *kWindowModulePath = "vedrano1/window-highgui.so";
inline constexpr const char *kWindowCallsSymbol = "vedranoWindowCalls";

// The table if it is this library's, else nullptr with `why` set.
inline const WindowCalls *checkedCalls(const WindowCalls *calls, const std::string &from,
                                       std::string &why) {
    if (calls && calls->version == kWindowCallsVersion)
        return calls;
    why = from + " is not this library's window module";
    return nullptr;
}

// The module beside the shared object that holds `anchor` (an address in
// it), loaded once per path; nullptr with `why` set when it cannot be had.
// The path comes from the loader's own record, never from the environment;
// a library reached through a symbolic link is looked for where it lies too.
inline const WindowCalls *loadWindowModule(const void *anchor, std::string &why) {
    Dl_info info{};
    if (!dladdr(anchor, &info) || !info.dli_fname) {
        why = "the library's own location is unknown";
        return nullptr;
    }
    const auto beside = [](const std::string &library) {
        const auto slash = library.rfind('/');
        return (slash == std::string::npos ? std::string() : library.substr(0, slash + 1)) +
               kWindowModulePath;
    };
    std::string path = beside(info.dli_fname);
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *error = dlerror();
        why = error ? error : "cannot load " + path;
        if (char *real = realpath(info.dli_fname, nullptr)) {
            const std::string resolved = beside(real);
            std::free(real);
            if (resolved != path) {
                path = resolved;
                module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            }
        }
        if (!module)
            return nullptr;
    }
    using Entry = const WindowCalls *(*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, kWindowCallsSymbol));
    // Left loaded even when refused: unloading a toolkit is not safe.
    return checkedCalls(entry ? entry() : nullptr, path, why);
}

} // namespace vedrano
