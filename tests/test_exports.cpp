// Loads the shipped shared library as a host would.
#include "vedrano.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

const char *const kExported[] = {
    "myGrabber",    "vedranoVersion", "startCapture", "startCaptureFrom", "stopCapture", "get2Fold",
    "creaImmagine", "deleteImmagine", "fillImmagine", "getBaseFrame",     "getResult",   "setGrid",
    "setDelta",     "setThreshold",   "getGrid",      "calculateGrid",    "grab",        "process",
    "grabAndShow",  "grabAndProcess", "showOldFrame"};

// Internal names that must stay out of the dynamic symbol table.
const char *const kInternal[] = {
    "_ZN7vedrano8allocateEm",
    "_ZN7vedrano11setBackendsEPFPNS_11FrameSourceERKNS_10SourceSpecEEPNS_13PreviewWindowE"};

struct Library {
    void *handle = dlopen(VEDRANO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle)
            dlclose(handle);
    }
};

TEST(Exports, TheSharedLibraryOffersThePublicInterface) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char *name : kExported)
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
    for (const char *name : kInternal)
        EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
    auto **grabber = static_cast<Grabber **>(dlsym(lib.handle, "myGrabber"));
    ASSERT_NE(grabber, nullptr);
    EXPECT_EQ(*grabber, nullptr); // null at load
    auto fold = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(lib.handle, "get2Fold"));
    EXPECT_EQ(fold(320), 512);
    auto version = reinterpret_cast<const char *(*)()>(dlsym(lib.handle, "vedranoVersion"));
    EXPECT_STREQ(version(), "1.1.0");
    auto sizeOf = reinterpret_cast<int32_t (*)(const char *)>(dlsym(lib.handle, "vedranoSizeOf"));
    EXPECT_EQ(sizeOf("Grabber"), static_cast<int32_t>(sizeof(Grabber)));
    EXPECT_EQ(sizeOf("ImageRecord"), static_cast<int32_t>(sizeof(ImageRecord)));
    EXPECT_EQ(sizeOf("Other"), -1);
    EXPECT_EQ(sizeOf(nullptr), -1);
}

} // namespace

extern "C" int vedrano_header_compiles_as_c(void);

TEST(Exports, TheHeaderCompilesAsC) {
    EXPECT_EQ(vedrano_header_compiles_as_c(), 1);
}
