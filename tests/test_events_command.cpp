// Motion events, their files, --on-event and MQTT through the vedrano
// command, on a generated scene whose motion is known: a bright square that
// crosses the picture in frames 15 to 29 and nothing else.
#include "test_mqtt_broker.hpp"

#include "command_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <algorithm>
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
    };
    for (auto args : cases) {
        args.push_back(scene());
        Command run(dir_, args);
        EXPECT_EQ(run.wait(), 2) << args[0] << " " << args[1] << "\n" << run.err();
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
    // Discovery: four configs, each valid JSON naming this camera's topics.
    int configs = 0;
    for (const auto &m : all.messages())
        if (m.topic.rfind("ha/", 0) == 0) {
            ++configs;
            const auto c = json::parse(m.payload);
            EXPECT_EQ(c["availability_topic"], "home/hall/availability");
        }
    EXPECT_EQ(configs, 4);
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
    // A wrong password is refused by the broker, and said so; the run goes on.
    Command wrong(dir_, args("gate2"), {"VEDRANO_MQTT_PASSWORD=wrong"});
    EXPECT_EQ(wrong.wait(), 0) << wrong.err();
    EXPECT_NE(wrong.err().find("refused"), std::string::npos) << wrong.err();
    EXPECT_FALSE(testmqtt::has(all.messages(), "sec/gate2/availability", "online"));
}

} // namespace
