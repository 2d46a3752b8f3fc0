#include "outputs/on_event/event_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace tool {

std::optional<std::string> splitCommand(std::string_view text, std::vector<std::string> &words) {
    words.clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true; // "" is an empty argument
        } else if (c == ' ' && !quoted) {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return "--on-event has a double quote that is not closed";
    if (inWord)
        words.push_back(std::move(word));
    if (words.empty() || words.front().empty())
        return "--on-event needs a program to run";
    return std::nullopt;
}

bool findProgram(const std::string &program) {
    auto runnable = [](const std::string &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos)
        return runnable(program);
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (runnable((dir.empty() ? std::string(".") : dir) + "/" + program))
            return true;
        if (colon == std::string_view::npos)
            return false;
        dirs.remove_prefix(colon + 1);
    }
}

std::vector<std::string> eventEnvironment(const Event &e, char **base) {
    std::vector<std::string> env;
    for (char **p = base; p && *p; ++p)
        if (std::strncmp(*p, "VEDRANO_", 8) != 0)
            env.emplace_back(*p);
    std::string cells;
    for (const auto &[c, r] : e.cells) {
        if (!cells.empty())
            cells += ' ';
        cells += std::to_string(c) + "," + std::to_string(r);
    }
    char number[64];
    std::snprintf(number, sizeof number, "%.6f", e.time);
    env.push_back("VEDRANO_EVENT=" + e.kind);
    env.push_back("VEDRANO_SEQ=" + std::to_string(e.seq));
    env.push_back("VEDRANO_FRAME=" + std::to_string(e.frame));
    env.push_back(std::string("VEDRANO_TIME=") + number);
    env.push_back("VEDRANO_WALL=" + e.wall);
    env.push_back("VEDRANO_CELLS=" + cells);
    env.push_back("VEDRANO_CELL_COUNT=" + std::to_string(e.cells.size()));
    if (e.peak) {
        std::snprintf(number, sizeof number, "%.6f", *e.peak);
        env.push_back(std::string("VEDRANO_PEAK=") + number);
    }
    env.push_back("VEDRANO_SNAPSHOT=" + e.snapshot);
    env.push_back("VEDRANO_CLIP=" + e.clip);
    if (!e.reason.empty())
        env.push_back("VEDRANO_REASON=" + e.reason);
    env.push_back("VEDRANO_JSON=" + eventJsonLine(e));
    return env;
}

EventCommand::EventCommand(std::vector<std::string> words, double timeout)
    : words_(std::move(words)), timeout_(static_cast<long>(std::max(timeout, 0.0) * 1000.0 + 0.5)) {
}

EventCommand::~EventCommand() {
    finish({});
}

long EventCommand::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

long EventCommand::skipped() const {
    std::lock_guard lock(mutex_);
    return skipped_;
}

void EventCommand::event(const Event &e) {
    const std::string what = "--on-event for " + e.kind + " #" + std::to_string(e.seq);
    std::unique_lock lock(mutex_);
    if (stop_)
        return;
    if (std::any_of(running_.begin(), running_.end(),
                    [&](const Child &c) { return c.kind == e.kind; })) {
        ++skipped_;
        lock.unlock();
        std::fprintf(stderr, "vedrano: %s skipped: the one before it still runs\n", what.c_str());
        return;
    }
    lock.unlock();

    const std::vector<std::string> env = eventEnvironment(e, environ);
    std::vector<char *> argv, envp;
    for (const auto &w : words_)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    for (const auto &v : env)
        envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);

    // Its output joins ours on standard error; it reads nothing, inherits none
    // of our other descriptors, and gets a process group of its own so that a
    // timeout stops whatever it started too.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        std::fprintf(stderr, "vedrano: %s: cannot run %s: %s\n", what.c_str(), argv[0],
                     std::strerror(err));
        return;
    }
    lock.lock();
    ++started_;
    running_.push_back({pid, e.kind, what, std::chrono::steady_clock::now()});
    if (!watcher_.joinable())
        watcher_ = std::thread([this] { watch(); });
    lock.unlock();
    wake_.notify_one();
}

void EventCommand::watch() {
    using namespace std::chrono;
    std::unique_lock lock(mutex_);
    while (!(stop_ && running_.empty())) {
        const auto now = steady_clock::now();
        for (auto it = running_.begin(); it != running_.end();) {
            int status = 0;
            const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
            if (done == it->pid || (done < 0 && errno == ECHILD)) {
                if (done == it->pid && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                    std::fprintf(stderr, "vedrano: %s ended with status %d\n", it->what.c_str(),
                                 WEXITSTATUS(status));
                it = running_.erase(it);
                continue;
            }
            const auto age = now - it->started;
            if (!it->terminated && age >= timeout_) {
                std::fprintf(stderr, "vedrano: %s still runs after %.1f s; stopping it\n",
                             it->what.c_str(), static_cast<double>(timeout_.count()) / 1000.0);
                ::kill(-it->pid, SIGTERM);
                it->terminated = true;
            } else if (it->terminated && age >= timeout_ + seconds(2)) {
                ::kill(-it->pid, SIGKILL);
            }
            ++it;
        }
        wake_.wait_for(lock, milliseconds(50));
    }
}

void EventCommand::finish(const Summary &) {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    if (watcher_.joinable())
        watcher_.join();
}

} // namespace tool
