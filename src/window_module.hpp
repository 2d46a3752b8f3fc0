// The preview window's toolkit calls live in a module of their own,
// vedrano1/window-highgui.so beside the shared library, loaded the first
// time a window is wanted: highgui brings in Qt, whose loading costs every
// host tens of milliseconds at start, and most hosts never show a window.
#pragma once

#include <opencv2/core/mat.hpp>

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

// The module beside the shared object that holds `anchor` (an address in
// it), loaded once per path; nullptr with `why` set when it cannot be had.
// The path comes from the loader's own record, never from the environment.
inline const WindowCalls *loadWindowModule(const void *anchor, std::string &why) {
    Dl_info info{};
    if (!dladdr(anchor, &info) || !info.dli_fname) {
        why = "the library's own location is unknown";
        return nullptr;
    }
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
           kWindowModulePath;
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *error = dlerror();
        why = error ? error : "cannot load " + path;
        return nullptr;
    }
    using Entry = const WindowCalls *(*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(module, kWindowCallsSymbol));
    const WindowCalls *calls = entry ? entry() : nullptr;
    if (!calls || calls->version != kWindowCallsVersion) {
        why = path + " is not this library's window module";
        return nullptr; // left loaded: unloading a toolkit is not safe
    }
    return calls;
}

} // namespace vedrano

// The module's one export.  Weak here, so that a program that links the
// module's object statically (the tests) is served without loading it.
extern "C" const vedrano::WindowCalls *vedranoWindowCalls(void) __attribute__((weak));
