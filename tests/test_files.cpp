// The files the command writes whole and the secrets it reads, piece by
// piece and as the command runs: a small file system of the test's own that
// fills up, a file size limit, leftovers of a killed run, a symbolic link.
// And the one host:port parser, with the words each option answers in.
#include "command_process.hpp"
#include "config_file.hpp"
#include "files.hpp"
#include "net.hpp"
#include "output_checks.hpp"
#include "outputs/mqtt/mqtt_output.hpp"
#include "pipeline.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using testing_command::runCommand;
using testing_command::shellQuote;
using testing_command::slurp;

namespace {

const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// is set. The explicit chmod then gives exactly `mode` whatever the umask. The default of 0600 is
// what lets a file made here pass as a secret.
void put(const fs::path &p, const std::string &text, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

// Hidden names are included, so a temporary with a leading dot shows up in a comparison. Being a
// set, the result does not depend on the order in which the folder is read.
std::set<std::string> names(const fs::path &dir) {
    std::set<std::string> out;
    // With an error code the iterator does not throw on a folder that cannot be opened: it equals
    // the end iterator, so a folder that was never made gives an empty set.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        out.insert(e.path().filename().string());
    return out;
}

class Files : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testing_command::testFolder("vedrano-files"); }
    // The unmount must come first: a folder that is still a mount point cannot be removed, and
    // remove_all would throw. MNT_DETACH takes the mount out of the tree even while something
    // still holds a file open on it.
    void TearDown() override {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }
    // A tmpfs of `size` on the test's folder; false where mounting is not
    // permitted (not root, no user namespace).
    bool mountSmall(const char *size) {
        const std::string options = std::string("size=") + size;
        // The mount covers whatever the folder held before, so a test calls this before it puts
        // any file there. The outcome is kept in mounted_ so that TearDown unmounts only what was
        // really mounted.
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        return mounted_;
    }
    fs::path dir_;
    bool mounted_ = false;
};

// ---- host:port ----------------------------------------------------------------

TEST(HostPort, SplitsEveryFormAndRefusesTheBadOnes) {
    using tool::HostPortFault;
    // A missing port and an empty one are different results: "host" style texts give no port,
    // while "host:" gives a port that is the empty string. A lone "9001" is a host at this level;
    // it is listenAddress, tested below, that takes it as a port.
    struct Case {
        const char *text;
        const char *host;
        const char *port; // nullptr: no port
        bool bracketed;
    } good[] = {
        {"127.0.0.1:9000", "127.0.0.1", "9000", false},
        {"cam.local:80", "cam.local", "80", false},
        {"localhost", "localhost", nullptr, false},
        {"9001", "9001", nullptr, false},
        {"[::1]:9000", "::1", "9000", true},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", true},
        {"[::1]", "::1", nullptr, true},
        {":9000", "", "9000", false},
        {"host:", "host", "", false},
        {"[]:9000", "", "9000", true},
        {"", "", nullptr, false},
    };
    for (const auto &c : good) {
        const auto r = tool::splitHostPort(c.text);
        ASSERT_TRUE(std::holds_alternative<tool::HostPort>(r)) << c.text;
        const auto &hp = std::get<tool::HostPort>(r);
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.bracketed, c.bracketed) << c.text;
        // Presence is compared before the value, and with ASSERT, because reading through an empty
        // optional below would be undefined.
        ASSERT_EQ(hp.port.has_value(), c.port != nullptr) << c.text;
        if (c.port) {
            EXPECT_EQ(*hp.port, c.port) << c.text;
        }
    }
    // More than one colon outside brackets is refused rather than split at the last one:
    // "::1:9000" is itself a valid IPv6 address, so its last group cannot be told from a port.
    // "a:b:c" falls under the same fault, though it is no address at all.
    const std::pair<const char *, HostPortFault> bad[] = {
        {"[::1", HostPortFault::UnclosedBracket},
        {"[::1]9000", HostPortFault::AfterBracket},
        {"[::1]x:9000", HostPortFault::AfterBracket},
        {"::1:9000", HostPortFault::BareIpv6},
        {"::1", HostPortFault::BareIpv6},
        {"a:b:c", HostPortFault::BareIpv6},
    };
    for (const auto &[text, fault] : bad) {
        const auto r = tool::splitHostPort(text);
        ASSERT_TRUE(std::holds_alternative<HostPortFault>(r)) << text;
        EXPECT_EQ(std::get<HostPortFault>(r), fault) << text;
    }
    // The second argument is the lowest port accepted, so "0" passes with 0 here and is refused
    // with 1 below. The bad texts cover both ends of the range, signs, trailing letters, the empty
    // text and leading zeros.
    EXPECT_EQ(tool::portNumber("65535", 1), 65535);
    EXPECT_EQ(tool::portNumber("0", 0), 0);
    for (const char *p : {"0", "65536", "-1", "+80", "9x", "", "000080000"})
        EXPECT_FALSE(tool::portNumber(p, 1)) << p;
    EXPECT_EQ(tool::bracketed("::1"), "[::1]");
    EXPECT_EQ(tool::bracketed("198.51.100.7"), "198.51.100.7");
}

// The listening options (--serve, --osc-listen) and --mqtt answer in the
// words they always had.
TEST(HostPort, EachOptionKeepsItsMessages) {
    using Parse = std::optional<std::string> (*)(const char *, std::string &, int &);
    const Parse listen = [](const char *text, std::string &host, int &port) {
        return tool::listenAddress(text, "127.0.0.1", host, port);
    };
    const Parse mqtt = [](const char *url, std::string &host, int &port) {
        tool::MqttSettings s;
        auto error = tool::parseMqttUrl(url, s);
        // Host and port are copied out even when the URL was refused; the loop below looks at them
        // only when there was no error.
        host = s.host;
        port = s.port;
        return error;
    };
    struct Case {
        Parse parse;
        const char *text;
        const char *host; // nullptr: refused with `message`
        int port;
        const char *message;
    } cases[] = {
        {listen, "9001", "127.0.0.1", 9001, nullptr},
        {listen, "0.0.0.0:0", "0.0.0.0", 0, nullptr},
        {listen, "[::1]:9001", "::1", 9001, nullptr},
        {listen, "localhost:80", "localhost", 80, nullptr},
        {listen, "::1:9001", nullptr, 0,
         "needs an IPv6 address in brackets, for example [::1]:9001, not \"::1:9001\""},
        {listen, "[::1]", nullptr, 0, "takes [IPV6]:PORT, for example [::1]:9001, not \"[::1]\""},
        {listen, "[::1", nullptr, 0, "takes [IPV6]:PORT, for example [::1]:9001, not \"[::1\""},
        {listen, ":9001", nullptr, 0, "needs a host before the colon, not \":9001\""},
        {listen, "h:65536", nullptr, 0, "needs a port number from 0 to 65535, not \"h:65536\""},
        {listen, "h:", nullptr, 0, "needs a port number from 0 to 65535, not \"h:\""},
        {listen, "no-such-host.invalid:1", nullptr, 0,
         "names a host that cannot be resolved: \"no-such-host.invalid\""},
        {mqtt, "mqtt://broker", "broker", 1883, nullptr},
        {mqtt, "mqtts://broker:8884/cams", "broker", 8884, nullptr},
        {mqtt, "mqtt://[::1]:1884", "::1", 1884, nullptr},
        {mqtt, "mqtt://[::1]", "::1", 1883, nullptr},
        {mqtt, "mqtt://user@127.0.0.1:1", "127.0.0.1", 1, nullptr},
        {mqtt, "mqtt://[::1", nullptr, 0, "--mqtt has an unclosed [ in its host"},
        {mqtt, "mqtt://[::1]x", nullptr, 0, "--mqtt has text after its host"},
        {mqtt, "mqtt://::1", nullptr, 0,
         "--mqtt needs an IPv6 address in brackets, for example mqtt://[::1]:1883"},
        {mqtt, "mqtt://h:0", nullptr, 0, "--mqtt needs a port number from 1 to 65535"},
        {mqtt, "mqtt://h:", nullptr, 0, "--mqtt needs a port number from 1 to 65535"},
        {mqtt, "mqtt://:1883", nullptr, 0, "--mqtt needs a host"},
    };
    for (const auto &c : cases) {
        std::string host;
        // Starting at -1 means a parser that forgets to set the port cannot pass the row that
        // expects port 0.
        int port = -1;
        const auto error = c.parse(c.text, host, port);
        if (c.host) {
            EXPECT_FALSE(error) << c.text << ": " << error.value_or("");
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            ASSERT_TRUE(error) << c.text;
            EXPECT_EQ(*error, c.message) << c.text;
        }
    }
}

// ---- The atomic writer ------------------------------------------------------------

TEST_F(Files, AWholeFileReplacesTheOldOneAndLeavesNoTemporary) {
    const fs::path file = dir_ / "state.txt";
    put(file, "old", 0640);
    // The writer returns its error, if there is one, so a false result is success.
    ASSERT_FALSE(tool::writeWholeFile(file.string(), "new text"));
    EXPECT_EQ(slurp(file), "new text");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "a replaced file keeps its mode";
    EXPECT_EQ(names(dir_), std::set<std::string>{"state.txt"});
}

TEST_F(Files, SavingThroughASymbolicLinkWritesItsTarget) {
    fs::create_directories(dir_ / "real");
    // The link's text, "real/cam.toml", is relative and so is resolved from the link's own folder,
    // dir_, not from the working directory of the test.
    const fs::path target = dir_ / "real" / "cam.toml", link = dir_ / "cam.toml";
    put(target, "[detection]\ngrid = \"4x3\"\ndelta = 10\n", 0644);
    fs::create_symlink("real/cam.toml", link);
    // Each value differs from the one already in the file (4x3 and 10), so finding "6x5" and 33
    // afterwards proves that the target was rewritten.
    tool::Settings s;
    s.cols = 6;
    s.rows = 5;
    s.delta = 33;
    ASSERT_FALSE(tool::saveDetection(link.string(), s));
    EXPECT_TRUE(fs::is_symlink(link)) << "the link is kept";
    EXPECT_EQ(fs::read_symlink(link), "real/cam.toml");
    const std::string saved = slurp(target);
    EXPECT_TRUE(has(saved, "\"6x5\"") && has(saved, "33")) << saved;
    EXPECT_EQ(names(dir_ / "real"), std::set<std::string>{"cam.toml"}) << "no temporary left";
    // A link to a file not made yet makes the file, not a new file over the link.
    const fs::path dangling = dir_ / "later.txt";
    // The target's folder exists but the target does not, so the writer has to follow the link by
    // its text; a check that the path exists would report nothing there.
    fs::create_symlink("real/later.txt", dangling);
    ASSERT_FALSE(tool::writeWholeFile(dangling.string(), "made"));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(slurp(dir_ / "real" / "later.txt"), "made");
}

TEST_F(Files, AFullDiskLeavesTheOldFileAndNamesTheNewOne) {
    if (!mountSmall("64k"))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const fs::path file = dir_ / "heat.png";
    put(file, "the old picture", 0644);
    // 256 KiB is four times the 64 KiB file system, so the write must run out of space, while the
    // short old picture fits easily.
    const std::string big(256 * 1024, 'x');
    const auto error = tool::writeWholeFile(file.string(), big, "the heat map");
    ASSERT_TRUE(error);
    // The message carries the caller's words for the file and its final path, not the name of the
    // temporary that actually failed.
    EXPECT_EQ(*error,
              "cannot write the heat map \"" + file.string() + "\" (No space left on device)");
    EXPECT_EQ(slurp(file), "the old picture");
    EXPECT_EQ(names(dir_), std::set<std::string>{"heat.png"}) << "the temporary is removed";
}

TEST_F(Files, OnlyTheLeftoversOfEndedRunsAreRemoved) {
    // pid_max is at most 2^22: this pid never runs.
    const std::string dead = "999999999";
    // The test's own process is certainly running, so a temporary with this pid stands for one
    // that another live run is still writing.
    const std::string own = std::to_string(getpid());
    const std::set<std::string> stale = {
        ".cam.toml." + dead + "-a1B2c3.part",
    };
    const std::set<std::string> kept = {
        "cam.toml",
        ".cam.toml." + own + "-a1B2c3.part",    // a run still writing it
        ".other.toml." + dead + "-a1B2c3.part", // another file's
        ".cam.toml.part.bak",                   // not of the form
        "cam.toml.a1B2c3",
        ".cam.toml",
    };
    for (const auto &n : stale)
        put(dir_ / n, "x");
    for (const auto &n : kept)
        put(dir_ / n, "x");
    tool::removeStaleTemporariesOf((dir_ / "cam.toml").string());
    // One comparison proves both halves: the stale name is gone and every kept name is still
    // there.
    EXPECT_EQ(names(dir_), kept);
}

// ---- Secrets ------------------------------------------------------------------

TEST_F(Files, ASecretComesOnlyFromAnOwnerOnlyFileOfItsOwn) {
    const fs::path good = dir_ / "good", open = dir_ / "open", empty = dir_ / "empty",
                   link = dir_ / "link", folder = dir_ / "folder";
    // The line ending, here a carriage return and a newline, is not part of the secret. By the
    // same rule the file below that holds only a newline counts as empty.
    put(good, "s3cret\r\n");
    put(open, "s3cret", 0640);
    put(empty, "\n");
    // The link leads to the good file, so its refusal can come only from its being a link, not
    // from the mode or the content behind it.
    fs::create_symlink(good, link);
    fs::create_directories(folder);
    std::string secret;
    ASSERT_FALSE(tool::readSecretFile(good.string(), "the token file", secret));
    EXPECT_EQ(secret, "s3cret");
    const std::pair<fs::path, std::string> refused[] = {
        {open, "the token file " + open.string() +
                   " may be read by others; make it readable by its owner only (chmod 600 " +
                   open.string() + ")"},
        {empty, "the token file " + empty.string() + " is empty"},
        {link, "the token file " + link.string() + " is a symbolic link; name the file itself"},
        {folder, "the token file " + folder.string() + " is not a file"},
        {dir_ / "none",
         "cannot read the token file " + (dir_ / "none").string() + ": No such file or directory"},
    };
    for (const auto &[path, message] : refused) {
        // The marker shows that a refusal leaves the caller's string as it was, so an earlier
        // value is not lost or half replaced.
        std::string kept = "unchanged";
        const auto error = tool::readSecretFile(path.string(), "the token file", kept);
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(*error, message);
        EXPECT_EQ(kept, "unchanged");
    }
    // Both secrets of the command go through it.
    tool::MqttSettings s;
    EXPECT_TRUE(tool::readMqttPassword(link.string(), nullptr, s));
    EXPECT_TRUE(tool::readMqttPassword(empty.string(), nullptr, s));
}

// ---- The command ---------------------------------------------------------------

// Whether a clip is whole, read apart from the command's own check: its MP4
// boxes cover the file exactly, one of them the index (moov), and every
// frame it indexes decodes.
bool wholeClip(const fs::path &p) {
    const std::string bytes = slurp(p);
    // Reads n bytes, most significant first, as MP4 stores its sizes: 00 00 01 20 gives 288. It
    // does not check bounds itself; the loop condition covers the first 8 bytes of a box, and the
    // test before the second call covers 16.
    auto big = [&](std::size_t at, int n) {
        uint64_t v = 0;
        for (int k = 0; k < n; ++k)
            v = v << 8 | static_cast<unsigned char>(bytes[at + k]);
        return v;
    };
    std::size_t at = 0;
    bool index = false;
    while (at + 8 <= bytes.size()) {
        uint64_t size = big(at, 4);
        if (size == 1 && at + 16 <= bytes.size())
            size = big(at + 8, 8); // a 64-bit size follows the type
        // A box is at least its 8-byte header. Without this check a size of 0 would leave `at`
        // where it is and the loop would never end. It also catches a size of 1 whose 64-bit field
        // is cut off.
        if (size < 8)
            return false;
        index = index || bytes.compare(at + 4, 4, "moov") == 0;
        at += size;
    }
    // A box cut short still claims its full size, so `at` jumps past the end and no longer equals
    // the file's size. For example, a box of 1000 bytes starting at 32 in a file of 500 ends at
    // 1032.
    if (bytes.empty() || at != bytes.size() || !index)
        return false;
    cv::VideoCapture clip(p.string());
    const double count = clip.get(cv::CAP_PROP_FRAME_COUNT);
    cv::Mat frame;
    long read = 0;
    while (clip.read(frame))
        ++read;
    // The index gives the count and the decoder gives the frames, so a clip whose index promises
    // more than its data holds is not whole. A clip of no frames is refused too, even though both
    // numbers would agree.
    return read > 0 && read == static_cast<long>(count);
}

// A JPEG ends with its end-of-image marker; a cut one does not.
bool wholeJpeg(const fs::path &p) {
    const std::string bytes = slurp(p);
    // The length is tested first because the later steps rely on it: on a shorter string, size() -
    // 2 could wrap round. The decoding comes last, as both markers can be present around damaged
    // data.
    return bytes.size() > 4 && bytes.compare(0, 2, "\xff\xd8") == 0 &&
           bytes.compare(bytes.size() - 2, 2, "\xff\xd9") == 0 && !cv::imread(p.string()).empty();
}

TEST_F(Files, AFullDiskLeavesNoEmptyOrCutFileUnderAFinalName) {
    if (!mountSmall("1m"))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // Its output beside the small file system, which must hold only the files.
    const fs::path clips = dir_ / "clips", snaps = dir_ / "snaps",
                   io = dir_.parent_path() / (dir_.filename().string() + ".io");
    fs::create_directories(io);
    // Short clips, so several are made before the disk is full.
    const auto r =
        runCommand(VEDRANO_COMMAND,
                   std::string(kClip) +
                       " --no-realtime --frames 400 --grid 4x3 --event-gap 0.2"
                       " --pre 0.2 --post 0.2 --clip-dir " +
                       shellQuote(clips.string()) + " --snapshot-dir " + shellQuote(snaps.string()),
                   io);
    // The captured text and status are already in `r`, so this folder can go before the checks.
    // TearDown would not remove it, as it lies outside dir_.
    fs::remove_all(io);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
    // The message names a file the command was writing in one of its folders.
    EXPECT_TRUE(has(r.err, "cannot write \"" + clips.string() + "/") ||
                has(r.err, "cannot write \"" + snaps.string() + "/"))
        << r.err;
    long files = 0;
    for (const auto &folder : {clips, snaps})
        for (const auto &name : names(folder)) {
            const fs::path p = folder / name;
            // Temporaries have a leading dot, so a final name never begins with one.
            EXPECT_NE(name.front(), '.') << "a temporary is left: " << p;
            if (name.ends_with(".mp4"))
                EXPECT_TRUE(wholeClip(p)) << p << ", " << fs::file_size(p) << " bytes";
            else
                EXPECT_TRUE(wholeJpeg(p)) << p << ", " << fs::file_size(p) << " bytes";
            ++files;
        }
    EXPECT_GT(files, 0) << "the disk filled before any file was written; the test shows nothing";
}

TEST_F(Files, AFileSizeLimitIsAWriteErrorWithStatus1) {
    const fs::path snaps = dir_ / "snaps";
    // 32 KiB: the output files fit, a PNG of a whole frame does not.
    const auto r = runCommand(VEDRANO_COMMAND,
                              std::string(kClip) +
                                  " --no-realtime --frames 40 --snapshot-format png"
                                  " --snapshot-dir " +
                                  shellQuote(snaps.string()),
                              dir_, "ulimit -f 64; exec");
    // A write over the limit raises SIGXFSZ, which by default kills the process; a shell reports
    // that as 128 + 25 = 153. Only when the signal does not kill it does the write return the
    // "File too large" error expected below.
    EXPECT_EQ(r.status, 1) << "not killed by SIGXFSZ (153): " << r.err;
    EXPECT_TRUE(has(r.err, "cannot write \"" + snaps.string() + "/")) << r.err;
    EXPECT_TRUE(has(r.err, "(File too large)")) << r.err;
    EXPECT_EQ(names(snaps), std::set<std::string>{}) << "nothing cut is left";
}

TEST_F(Files, TheLeftoversOfAKilledRunGoAtStartAndNothingElse) {
    const fs::path clips = dir_ / "clips";
    fs::create_directories(clips);
    const std::string id = "20260101-000000.000-f000000001";
    const std::set<std::string> leftovers = {
        "." + id + ".mp4.999999999-Ab12Cd.part.mp4", // this form, a run that ended
        "." + id + ".avi.999999999-Ab12Cd.part.avi", // as AVI clips were named
        "." + id + ".avi.part.avi",                  // as runs before them named them
        "." + id + "-start.jpg.part",
    };
    // Each name misses the leftover form by one part: ".holiday.avi.part.avi" has the old ending
    // but no event id, and the name without a leading dot has the id but is not hidden.
    const std::set<std::string> foreign = {
        ".notes.txt.999999999-Ab12Cd.part", // not an event's file
        ".holiday.avi.part.avi",
        "." + id + ".avi.part.bak",
        id + ".avi.part",
        "notes.txt",
    };
    for (const auto &n : leftovers)
        put(clips / n, "half");
    for (const auto &n : foreign)
        put(clips / n, "mine");
    const auto r = runCommand(VEDRANO_COMMAND,
                              std::string(kClip) + " --no-realtime --frames 5 --clip-dir " +
                                  shellQuote(clips.string()),
                              dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The run may add finished clips of its own, so visible .mp4 names are left out. Hidden ones
    // stay in, or the leftover that ends in ".part.mp4" would be passed over when it had not been
    // removed.
    std::set<std::string> left;
    for (const auto &n : names(clips))
        if (!n.ends_with(".mp4") || n.front() == '.')
            left.insert(n);
    EXPECT_EQ(left, foreign);
    for (const auto &n : foreign)
        EXPECT_EQ(slurp(clips / n), "mine") << n;
}

} // namespace
