// Console lines can be silenced or handed to the host; failures leave a message.
#include "scripted.hpp"

#include <string>
#include <vector>

namespace {

struct Lines {
    std::vector<std::string> got;
};

// The void pointer must be the Lines passed as the last argument of vedranoSetConsole; each line
// is copied into a string, so nothing depends on how long the pointer stays valid.
void collect(const char *line, void *user) {
    static_cast<Lines *>(user)->got.emplace_back(line);
}

class Console : public vt::Scripted {
  protected:
    void TearDown() override {
        // A test's local Lines is already destroyed here, so the callback is dropped before the
        // base teardown runs.
        vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr);
        vt::Scripted::TearDown();
    }
};

TEST_F(Console, DefaultSilentAndCallbackModes) {
    EXPECT_EQ(vt::stdoutOf([] { stopCapture(); }), "StopCapture\n");

    ASSERT_EQ(vedranoSetConsole(VEDRANO_CONSOLE_SILENT, nullptr, nullptr), 0);
    EXPECT_EQ(vt::stdoutOf([] { stopCapture(); }), "");

    Lines lines;
    ASSERT_EQ(vedranoSetConsole(VEDRANO_CONSOLE_CALLBACK, collect, &lines), 0);
    EXPECT_EQ(vt::stdoutOf([] {
                  stopCapture();
                  deleteImmagine(nullptr);
              }),
              "");
    // The callback gets the text without the newline that stdout mode adds.
    EXPECT_EQ(lines.got,
              (std::vector<std::string>{"StopCapture", "deleteImmagine: immagine non valida!"}));
}

TEST_F(Console, BadModesAreRefusedAndKeepTheCurrentOne) {
    for (int mode : {-1, 3}) {
        // The null user would crash collect if a refused call still installed it.
        EXPECT_EQ(vedranoSetConsole(mode, collect, nullptr), -1) << mode;
        EXPECT_STRNE(vedranoLastError(), "");
    }
    EXPECT_EQ(vedranoSetConsole(VEDRANO_CONSOLE_CALLBACK, nullptr, nullptr), -1);
    EXPECT_EQ(vt::stdoutOf([] { stopCapture(); }), "StopCapture\n");
    EXPECT_EQ(vedranoSetConsole(VEDRANO_CONSOLE_STDOUT, nullptr, nullptr), 0);
    // A successful call leaves the message empty, even after the three refusals above.
    EXPECT_STREQ(vedranoLastError(), "");
}

} // namespace
