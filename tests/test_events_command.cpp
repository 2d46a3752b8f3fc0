// Motion events, their files, --on-event and MQTT through the vedrano
// command, on a generated scene whose motion is known: a bright square that
// crosses the picture in frames 15 to 29 and nothing else.
#include "test_mqtt_broker.hpp"

#include "command_process.hpp"
#include "wall_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testmqtt::Broker;
using testmqtt::Collector;
using testmqtt::Message;

namespace {

constexpr int kFrames = 60, kFirstMoving = 15, kLastMoving = 29;

using testing_command::slurp;

std::vector<json> jsonLines(const std::string &text) {
    std::vector<json> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            v.push_back(json::parse(line));
    return v;
}

std::vector<std::pair<std::string, long>> kindsOf(const std::vector<json> &events) {
    std::vector<std::pair<std::string, long>> v;
    for (const auto &e : events)
        v.emplace_back(e["kind"].get<std::string>(), e["frame"].get<long>());
    return v;
}

// The command as a child process, its output in files.
class Command {
  public:
    Command(const fs::path &dir, std::vector<std::string> args, std::vector<std::string> env = {})
        : out_(dir / "out.txt"), err_(dir / "err.txt") {
        args.insert(args.begin(), VEDRANO_COMMAND);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "VEDRANO_", 8) != 0)
                envs.emplace_back(*e);
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char *> envp;
        for (auto &e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Command() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait(5s);
        }
    }
    // The exit status, or -1 when it has not ended within `limit` (or died of a signal).
    int wait(std::chrono::milliseconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > until)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    void signal(int s) { ::kill(pid_, s); }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

class EventsCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scene_ = fs::temp_directory_path() / ("vedrano-scene-" + std::to_string(getpid()));
        fs::create_directories(scene_);
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat f(120, 160, CV_8UC3, cv::Scalar(20, 30, 40));
            if (i >= kFirstMoving && i <= kLastMoving) {
                const int x = 10 + (i - kFirstMoving) * 6;
                cv::rectangle(f, cv::Rect(x, 40, 30, 30), cv::Scalar(230, 220, 210), cv::FILLED);
            }
            char name[32];
            std::snprintf(name, sizeof name, "f%03d.png", i);
            cv::imwrite((scene_ / name).string(), f);
        }
    }
    static void TearDownTestSuite() { fs::remove_all(scene_); }
    void SetUp() override { dir_ = testing_command::testFolder("vedrano-evcmd"); }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string scene() { return (scene_ / "f%03d.png").string(); }
    static std::vector<json> events(const std::vector<json> &lines) {
        std::vector<json> v;
        for (const auto &l : lines)
            if (l["type"] == "event")
                v.push_back(l);
        return v;
    }

    static inline fs::path scene_;
    fs::path dir_;
};

TEST_F(EventsCommand, EventsSnapshotsClipsAndTheProgramOnAKnownScene) {
    const fs::path record = dir_ / "record.sh", log = dir_ / "program.log";
    std::ofstream(record) << "#!/bin/sh\n"
                             "echo \"$VEDRANO_EVENT $VEDRANO_FRAME $VEDRANO_SEQ $1 "
                             "$VEDRANO_SNAPSHOT\" >> \"$2\"\n";
    fs::permissions(record, fs::perms::owner_all);
    Command run(dir_, {"--json", "--no-realtime", "--event-gap", "0", "--snapshot-dir",
                       (dir_ / "pictures").string(), "--clip-dir", (dir_ / "clips").string(),
                       "--pre", "0.2", "--post", "0.2", "--on-event",
                       record.string() + " \"$HOME; two words\" " + log.string(), scene()});
    ASSERT_EQ(run.wait(), 0) << run.err();
    const auto lines = jsonLines(run.out());
    const auto evs = events(lines);
    // Two frames in a row with motion start it; the first quiet frame ends it.
    ASSERT_EQ(kindsOf(evs),
              (std::vector<std::pair<std::string, long>>{{"motion_start", kFirstMoving + 1},
                                                         {"motion_end", kLastMoving + 1}}));
    EXPECT_EQ(evs[0]["seq"], 1);
    EXPECT_EQ(evs[1]["seq"], 2);
    EXPECT_FALSE(evs[0]["cells"].empty());
    EXPECT_GE(evs[1]["cells"].size(), evs[0]["cells"].size());
    // Pictures of the start and of the best frame, and the clip.
    const fs::path start = evs[0]["snapshot"].get<std::string>();
    const fs::path best = evs[1]["snapshot"].get<std::string>();
    EXPECT_EQ(start.parent_path(), dir_ / "pictures");
    EXPECT_FALSE(cv::imread(start.string()).empty());
    EXPECT_FALSE(cv::imread(best.string()).empty());
    EXPECT_NE(start, best);
    const std::string clip = evs[0]["clip"];
    EXPECT_EQ(evs[1]["clip"], clip);
    cv::VideoCapture video(clip);
    ASSERT_TRUE(video.isOpened());
    int frames = 0;
    for (cv::Mat f; video.read(f);)
        ++frames;
    // 0.2 s either side at 25 frames a second, and the event's 15 frames.
    EXPECT_GE(frames, 15 + 2 * 4);
    EXPECT_LE(frames, 15 + 2 * 6 + 2);
    for (const auto *d : {"pictures", "clips"})
        for (const auto &e : fs::directory_iterator(dir_ / d))
            EXPECT_NE(e.path().filename().string()[0], '.') << "a temporary was left behind";
    // The program ran for both, its argument untouched by any shell.
    std::ostringstream want;
    want << "motion_start " << kFirstMoving + 1 << " 1 $HOME; two words " << start.string()
         << "\nmotion_end " << kLastMoving + 1 << " 2 $HOME; two words " << best.string() << "\n";
    std::string got;
    for (int k = 0; k < 100 && std::count(got.begin(), got.end(), '\n') < 2; ++k) {
        got = slurp(log);
        std::this_thread::sleep_for(20ms);
    }
    // The two may finish in either order.
    std::istringstream a(got), b(want.str());
    std::vector<std::string> gotLines, wantLines;
    for (std::string l; std::getline(a, l);)
        gotLines.push_back(l);
    for (std::string l; std::getline(b, l);)
        wantLines.push_back(l);
    std::sort(gotLines.begin(), gotLines.end());
    std::sort(wantLines.begin(), wantLines.end());
    EXPECT_EQ(gotLines, wantLines);
}

TEST_F(EventsCommand, TheTerminalViewGetsALinePerEvent) {
    // A terminal of its own, through script(1).
    const fs::path typed = dir_ / "typed.txt";
    const std::string cmd = "script -qec \"'" + std::string(VEDRANO_COMMAND) +
                            "' --no-realtime --event-gap 0 '" + scene() + "'\" '" + typed.string() +
                            "' >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string text = slurp(typed);
    EXPECT_NE(text.find("vedrano: motion_start #1 at frame " + std::to_string(kFirstMoving + 1)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("vedrano: motion_end #2 at frame " + std::to_string(kLastMoving + 1)),
              std::string::npos);
    // Not with --json: standard error is not the place for them there.
    Command json(dir_, {"--json", "--no-realtime", "--event-gap", "0", scene()});
    ASSERT_EQ(json.wait(), 0);
    EXPECT_EQ(json.err().find("motion_start"), std::string::npos);
}

TEST_F(EventsCommand, BadEventOptionsAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--on-event", "no-such-program-anywhere"},
        {"--on-event", "prog \"unclosed"},
        {"--min-cells", "0"},
        {"--event-gap", "-1"},
        {"--snapshot-format", "gif"},
        {"--mqtt", "http://broker"},
        {"--ha-remove"},
        {"--mqtt", "mqtt://127.0.0.1/x", "--name", "a/+/b"},
        {"--keep", "-1"},
        {"--on-event", ""},
        {"--on-event-output", "-5"},
        {"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-queue-bytes", "0"},
        {"--mqtt", "mqtt://127.0.0.1/x", "--mqtt-queue-messages", "-1"},
    };
    for (auto args : cases) {
        args.push_back(scene());
        Command run(dir_, args);
        EXPECT_EQ(run.wait(), 2) << args[0] << " " << args[1] << "\n" << run.err();
        // One line that names the option, before the help.
        const std::string first = run.err().substr(0, run.err().find('\n'));
        EXPECT_NE(first.find(args[0] == "--mqtt" && args.size() > 4 ? args[2] : args[0]),
                  std::string::npos)
            << first;
        EXPECT_LT(first.size(), 120u) << first;
    }
}

TEST_F(EventsCommand, APasswordIsNeverTakenFromTheCommandLine) {
    Command inUrl(dir_, {"--mqtt", "mqtt://cam:hunter2@127.0.0.1:1/x", scene()});
    EXPECT_EQ(inUrl.wait(), 2);
    EXPECT_EQ(inUrl.err().find("hunter2"), std::string::npos);
    EXPECT_NE(inUrl.err().find("VEDRANO_MQTT_PASSWORD"), std::string::npos);
    const fs::path file = dir_ / "password";
    std::ofstream(file) << "hunter2\n";
    ::chmod(file.c_str(), 0644);
    Command loose(dir_, {"--mqtt", "mqtt://cam@127.0.0.1:1/x", "--mqtt-password-file",
                         file.string(), scene()});
    EXPECT_EQ(loose.wait(), 1);
    EXPECT_NE(loose.err().find("chmod 600"), std::string::npos) << loose.err();
    EXPECT_EQ(loose.err().find("hunter2"), std::string::npos);
}

class MqttCommand : public EventsCommand {
  protected:
    std::unique_ptr<Broker> broker;
    void SetUp() override {
        EventsCommand::SetUp();
        broker = std::make_unique<Broker>(dir_);
    }
    void TearDown() override {
        broker.reset();
        EventsCommand::TearDown();
    }
    std::vector<std::string> mqttArgs(const char *name) {
        return {"--mqtt", broker->url("home"), "--name", name, "--ha-prefix", "ha"};
    }
    static std::function<bool(const std::vector<Message> &)> seen(const std::string &topic,
                                                                  const std::string &payload) {
        return [=](const std::vector<Message> &v) { return testmqtt::has(v, topic, payload); };
    }
};

TEST_F(MqttCommand, EventsAndStatesAgreeWithTheJsonLines) {
    Collector all(broker->port(), "#");
    auto args = mqttArgs("hall");
    // At the scene's own rate, 25 frames a second: every frame is a state message.
    for (const char *a : {"--json", "--event-gap", "0", "--mqtt-rate", "100"})
        args.push_back(a);
    args.push_back(scene());
    Command run(dir_, args);
    ASSERT_EQ(run.wait(), 0) << run.err();
    const auto lines = jsonLines(run.out());
    ASSERT_TRUE(all.waitFor(seen("home/hall/availability", "offline")));
    std::vector<json> mqttEvents;
    for (const auto &m : all.on("home/hall/event"))
        mqttEvents.push_back(json::parse(m.payload));
    const auto jsonEvents = events(lines);
    ASSERT_EQ(jsonEvents.size(), 2u);
    EXPECT_EQ(kindsOf(mqttEvents), kindsOf(jsonEvents));
    // State messages: frames the JSON has, with the same cells.
    std::map<long, json> frames;
    for (const auto &l : lines)
        if (l["type"] == "frame")
            frames[l["frame"].get<long>()] = l;
    const auto states = all.on("home/hall/state");
    EXPECT_GT(states.size(), static_cast<std::size_t>(kFrames / 2));
    for (const auto &m : states) {
        const auto s = json::parse(m.payload);
        const long n = s["frame"];
        ASSERT_TRUE(frames.count(n)) << n;
        EXPECT_EQ(s["cells"], frames[n]["cells"]) << n;
        EXPECT_EQ(s["active"], frames[n]["active"]) << n;
    }
    // Motion went ON and back OFF, and the camera shows the event's start.
    std::vector<std::string> motion;
    for (const auto &m : all.on("home/hall/motion"))
        motion.push_back(m.payload);
    EXPECT_NE(std::find(motion.begin(), motion.end(), "ON"), motion.end());
    EXPECT_EQ(motion.back(), "OFF");
    ASSERT_FALSE(all.on("home/hall/snapshot").empty());
    const auto jpeg = all.on("home/hall/snapshot").back().payload;
    EXPECT_FALSE(
        cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR)
            .empty());
    // Discovery: the sensors, the camera and the controls, each valid JSON
    // naming this camera's topics.
    std::set<std::string> configs;
    for (const auto &m : all.messages())
        if (m.topic.rfind("ha/", 0) == 0) {
            configs.insert(m.topic);
            const auto c = json::parse(m.payload);
            EXPECT_EQ(c["availability_topic"], "home/hall/availability");
        }
    std::set<std::string> expected;
    for (const char *entity :
         {"binary_sensor/vedrano_hall/motion", "sensor/vedrano_hall/level",
          "binary_sensor/vedrano_hall/light_change", "binary_sensor/vedrano_hall/problem",
          "camera/vedrano_hall/snapshot", "number/vedrano_hall/delta",
          "number/vedrano_hall/threshold", "select/vedrano_hall/channel",
          "switch/vedrano_hall/shake", "button/vedrano_hall/reference"})
        expected.insert(std::string("ha/") + entity + "/config");
    EXPECT_EQ(configs, expected);
}

TEST_F(MqttCommand, LastWillControlTopicsAndABrokerRestart) {
    Collector all(broker->port(), "home/#");
    auto args = mqttArgs("yard");
    for (const char *a : {"--loop", "--mqtt-rate", "20"})
        args.push_back(a);
    args.push_back(scene());
    Command run(dir_, args);
    ASSERT_TRUE(all.waitFor(seen("home/yard/availability", "online")));
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        return std::any_of(v.begin(), v.end(), [](const Message &m) {
            return m.topic == "home/yard/state" && json::parse(m.payload)["active"] > 0;
        });
    }));

    // A control topic: no pixel of the scene changes by 255, so nothing is
    // active once the change is in.
    all.publish("home/yard/set/delta", "255");
    ASSERT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        return std::any_of(v.begin(), v.end(), [](const Message &m) {
            return m.topic == "home/yard/settings" && json::parse(m.payload)["delta"] == 255;
        });
    }));
    const std::size_t from = all.messages().size();
    std::this_thread::sleep_for(1500ms); // the square crosses more than once a loop
    const auto after = all.messages();
    int quiet = 0;
    for (std::size_t k = from + 2; k < after.size(); ++k)
        if (after[k].topic == "home/yard/state") {
            EXPECT_EQ(json::parse(after[k].payload)["active"], 0);
            ++quiet;
        }
    EXPECT_GT(quiet, 5);
    all.publish("home/yard/set/delta", "30");

    // The broker goes away and comes back: the command carries on and publishes again.
    broker->stop();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run.wait(0ms), -1) << "the command ended without its broker\n" << run.err();
    ASSERT_TRUE(broker->start());
    Collector again(broker->port(), "home/#");
    ASSERT_TRUE(again.waitFor(seen("home/yard/availability", "online"), 40s)) << run.err();
    ASSERT_TRUE(again.waitFor(
        [](const std::vector<Message> &v) {
            return std::count_if(v.begin(), v.end(), [](const Message &m) {
                       return m.topic == "home/yard/state";
                   }) >= 3;
        },
        10s));

    // Killed outright, the broker speaks for it.
    run.signal(SIGKILL);
    EXPECT_TRUE(again.waitFor(seen("home/yard/availability", "offline")));
    EXPECT_NE(run.err().find("reconnecting"), std::string::npos) << run.err();
}

TEST_F(MqttCommand, HaRemoveClearsTheCamerasRetainedMessages) {
    auto args = mqttArgs("shed");
    for (const char *a : {"--no-realtime", "--frames", "5"})
        args.push_back(a);
    args.push_back(scene());
    ASSERT_EQ(Command(dir_, args).wait(), 0);
    {
        Collector retained(broker->port(), "#");
        ASSERT_TRUE(retained.waitFor([](const std::vector<Message> &v) { return v.size() >= 7; }));
    }
    // Another camera's configs stay.
    auto other = mqttArgs("barn");
    for (const char *a : {"--no-realtime", "--frames", "5"})
        other.push_back(a);
    other.push_back(scene());
    ASSERT_EQ(Command(dir_, other).wait(), 0);

    auto remove = mqttArgs("shed");
    remove.push_back("--ha-remove");
    Command removal(dir_, remove);
    EXPECT_EQ(removal.wait(20s), 0) << removal.err();
    Collector after(broker->port(), "#");
    std::this_thread::sleep_for(500ms);
    const auto left = after.messages();
    EXPECT_FALSE(left.empty());
    for (const auto &m : left)
        EXPECT_EQ(m.topic.find("shed"), std::string::npos) << m.topic;
}

TEST_F(EventsCommand, MqttsWithTheCertificateAuthorityAndAPasswordFromTheEnvironment) {
    // A certificate authority and a certificate for 127.0.0.1, made here; the
    // broker's TLS listener takes users with a password only.
    const std::string d = dir_.string();
    const std::string make =
        "cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 "
        "-subj /CN=vedrano-test-ca && openssl req -newkey rsa:2048 -nodes -keyout server.key "
        "-out server.csr -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
        "server.pem -days 1 -extfile ext && chmod 644 server.key && "
        "mosquitto_passwd -c -b passwd cam s3cret-pass && chmod 644 passwd";
    ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0);
    const int tls = testmqtt::freePort();
    Broker broker(dir_, "listener " + std::to_string(tls) + " 127.0.0.1\ncafile " + d +
                            "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                            "/server.key\nallow_anonymous false\npassword_file " + d + "/passwd\n");
    ASSERT_TRUE(testmqtt::waitUntil([&] { return testmqtt::accepts(tls); }, 5s));
    Collector all(broker.port(), "sec/#");
    const std::string url = "mqtts://cam@127.0.0.1:" + std::to_string(tls) + "/sec";
    auto args = [&](const char *name) {
        return std::vector<std::string>{"--mqtt", url,    "--mqtt-cafile", d + "/ca.pem",
                                        "--name", name,   "--no-realtime", "--frames",
                                        "10",     scene()};
    };
    Command good(dir_, args("gate"), {"VEDRANO_MQTT_PASSWORD=s3cret-pass"});
    EXPECT_EQ(good.wait(), 0) << good.err();
    EXPECT_TRUE(all.waitFor([](const std::vector<Message> &v) {
        return testmqtt::has(v, "sec/gate/availability", "online") &&
               testmqtt::has(v, "sec/gate/availability", "offline");
    }));
    EXPECT_EQ(good.err().find("s3cret"), std::string::npos);
    // At the first connect a refusal or a TLS failure ends the run with status 1,
    // said in one line that names the broker and never the password.
    ASSERT_EQ(std::system(("cd '" + d +
                           "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key "
                           "-out other.pem -days 1 -subj /CN=another-ca >/dev/null 2>&1 && "
                           "printf 'not a certificate\\n' > junk.pem")
                              .c_str()),
              0);
    const struct {
        const char *name, *password, *cafile, *says;
    } failures[] = {
        {"gate2", "wrong", "ca.pem", "refused"},
        {"gate3", "s3cret-pass", "junk.pem", "holds no PEM certificate"},
        {"gate4", "s3cret-pass", "other.pem", "TLS"},
    };
    for (const auto &f : failures) {
        auto a = args(f.name);
        a[3] = d + "/" + f.cafile;
        Command failed(dir_, a, {std::string("VEDRANO_MQTT_PASSWORD=") + f.password});
        EXPECT_EQ(failed.wait(15s), 1) << f.name << ": " << failed.err();
        EXPECT_NE(failed.err().find(f.says), std::string::npos) << failed.err();
        EXPECT_NE(failed.err().find("MQTT"), std::string::npos) << failed.err();
        EXPECT_EQ(failed.err().find(f.password), std::string::npos);
        EXPECT_FALSE(testmqtt::has(all.messages(), std::string("sec/") + f.name + "/availability",
                                   "online"));
    }
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    return testmqtt::waitUntil(done, limit);
}

// A process that is gone, or only a zombie nobody has reaped yet.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

TEST_F(EventsCommand, SigtermAndSigintEndTheRunWithinASecondWhateverTheProgramDoes) {
    const std::string pidFile = (dir_ / "pid").string();
    const std::string programs[] = {
        "sh -c \"echo $$ > " + pidFile + "; exec sleep 30\"",
        // Ignores SIGTERM, and so does the sleep it starts.
        "sh -c \"trap '' TERM; echo $$ > " + pidFile + "; sleep 30\"",
    };
    for (const auto &program : programs)
        for (int sig : {SIGTERM, SIGINT}) {
            fs::remove(pidFile);
            Command run(dir_, {"--loop", "--realtime", "--on-event", program, "--on-event-timeout",
                               "60", scene()});
            ASSERT_TRUE(eventually([&] {
                return fs::exists(pidFile) && fs::file_size(pidFile) > 0;
            })) << program
                << "\n"
                << run.err();
            std::this_thread::sleep_for(200ms);
            const pid_t child = std::stoi(slurp(pidFile));
            const auto asked = std::chrono::steady_clock::now();
            run.signal(sig);
            EXPECT_EQ(run.wait(5s), 0) << program << "\n" << run.err();
            EXPECT_LT(std::chrono::steady_clock::now() - asked, wall_clock::bound(1s)) << program;
            EXPECT_NE((run.out() + run.err()).find("frames processed"), std::string::npos);
            EXPECT_TRUE(eventually([&] { return gone(child); }, wall_clock::bound(1s))) << program;
        }
}

TEST_F(EventsCommand, SighupWithoutAConfigFileEndsTheRunAsSigtermDoes) {
    Command run(dir_, {"--loop", "--realtime", "--json", scene()});
    ASSERT_TRUE(eventually([&] { return run.out().find("\"frame\"") != std::string::npos; }));
    run.signal(SIGHUP);
    EXPECT_EQ(run.wait(5s), 0) << run.err();
    EXPECT_NE(run.err().find("frames processed"), std::string::npos) << run.err();
}

TEST_F(EventsCommand, SighupReadsTheConfigFileAgainAndSaysWhatTakesARestart) {
    const fs::path config = dir_ / "cam.toml";
    std::ofstream(config) << "[detection]\ndelta = 30\n\n[events]\nevent_gap = 2.0\n";
    Command run(dir_, {"--config", config.string(), "--loop", "--realtime", "--json", scene()});
    auto frames = [&] {
        std::vector<json> f;
        for (const auto &l : jsonLines(run.out()))
            if (l["type"] == "frame")
                f.push_back(l);
        return f;
    };
    // The square is seen at delta 30 ...
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto &f : frames())
                if (f["active"].get<long>() > 0)
                    return true;
            return false;
        },
        15s))
        << run.err();
    // ... and not at 255, once the file says so and SIGHUP reads it.
    std::ofstream(config, std::ios::trunc)
        << "[detection]\ndelta = 255\n\n[events]\nevent_gap = 3.0\n";
    run.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return run.err().find("SIGHUP: read") != std::string::npos; }))
        << run.err();
    const std::size_t reloadedAt = frames().size() + 10; // the change lands between two frames
    ASSERT_TRUE(eventually([&] { return frames().size() > reloadedAt + 70; }, 15s));
    const auto after = frames();
    for (std::size_t k = reloadedAt; k < after.size(); ++k)
        ASSERT_EQ(after[k]["active"], 0) << "frame " << after[k]["frame"];
    EXPECT_NE(run.err().find("delta = 255"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("events.event_gap changed"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("restart"), std::string::npos) << run.err();
    // A value the settings refuse changes nothing and is said.
    std::ofstream(config, std::ios::trunc) << "[detection]\ndelta = 900\n";
    run.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return run.err().find("the settings are kept") != std::string::npos;
    })) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(5s), 0) << run.err();
}

TEST_F(EventsCommand, SkippedRunsCollapseIntoOneLineWithACount) {
    Command run(dir_, {"--json", "--loop", "--no-realtime", "--event-gap", "0", "--on-event",
                       "sleep 5", scene()});
    // However slowly a loaded machine runs it: until enough events have come.
    ASSERT_TRUE(eventually([&] { return events(jsonLines(run.out())).size() >= 20; }, 60s))
        << run.err();
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(5s), 0) << run.err();
    const std::string err = run.err();
    long printed = 0, counted = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.find("skipped: the one before it still runs") != std::string::npos)
            ++printed;
        if (const auto at = line.find(" more like \"--on-event for motion_");
            at != std::string::npos)
            counted += std::stol(line.substr(std::string("vedrano: ").size()));
    }
    // One line per kind (motion_start, motion_end), the rest counted.
    EXPECT_LE(printed, 2) << err;
    EXPECT_GT(counted, 10) << err;
}

TEST_F(EventsCommand, AProgramsOutputIsCappedPerRun) {
    Command run(dir_, {"--no-realtime", "--event-gap", "0", "--on-event",
                       "head -c 3000000 /dev/zero", "--on-event-output", "1000", scene()});
    ASSERT_EQ(run.wait(), 0) << run.err();
    const std::string err = run.err();
    // Two runs (the start and the end of the motion), 1000 bytes each, a note each.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\0'), 2000);
    const std::string note = "wrote more than 1000 bytes; the rest is dropped";
    std::size_t notes = 0;
    for (auto at = err.find(note); at != std::string::npos; at = err.find(note, at + 1))
        ++notes;
    EXPECT_EQ(notes, 2u);
}

} // namespace
