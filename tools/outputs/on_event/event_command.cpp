/*
 * Runs one child program per event and watches over it until it ends. event() builds the
 * environment, spawns the program with its output on a pipe and adds it to running_; the first
 * spawn also starts the watcher thread, which relays output, collects exit statuses and signals
 * programs that overrun. running_, stop_ and the counters are shared by both threads under mutex_,
 * which is released while spawning and while waiting for output. finish() sets stop_ and joins the
 * watcher, which leaves only when no child remains.
 */
#include "outputs/on_event/event_command.hpp"

#include "run_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char **environ;

namespace tool {

// A quote switches quoting on or off without ending the word, so quoted and bare text join: say "a
// b"c "" gives three words, say, a bc and an empty one.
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
    // The last word has no space after it to push it.
    if (inWord)
        words.push_back(std::move(word));
    // Words may be empty, but not the first, which is the program.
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
    // As in a shell, a name with a slash is a path and PATH is not searched.
    if (program.find('/') != std::string::npos)
        return runnable(program);
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry in PATH means the current directory: in "/a::/b" the second entry is
        // tried as "./" plus the program.
        if (runnable((dir.empty() ? std::string(".") : dir) + "/" + program))
            return true;
        if (colon == std::string_view::npos)
            return false;
        dirs.remove_prefix(colon + 1);
    }
}

// Our own VEDRANO_ variables are left out first, so a program can't mistake an inherited value for
// a fact of this event. Peak, reason and zone are set only when the event has them; snapshot and
// clip are always set, possibly empty.
std::vector<std::string> eventEnvironment(const Event &e, char **base) {
    std::vector<std::string> env;
    for (char **p = base; p && *p; ++p)
        if (std::strncmp(*p, "VEDRANO_", 8) != 0)
            env.emplace_back(*p);
    // Cells are column,row pairs parted by spaces: (3,4) and (5,6) become "3,4 5,6".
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
    if (!e.zone.empty())
        env.push_back("VEDRANO_ZONE=" + e.zone);
    env.push_back("VEDRANO_JSON=" + eventJsonLine(e));
    return env;
}

namespace {
// After a stop request a program gets this long between SIGTERM and SIGKILL.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
} // namespace

// Seconds become whole milliseconds, the half rounding to the nearest: 0.1 gives 100.5, cut to
// 100. Negative limits count as 0.
EventCommand::EventCommand(std::vector<std::string> words, double timeout, long outputLimit)
    : words_(std::move(words)), timeout_(static_cast<long>(std::max(timeout, 0.0) * 1000.0 + 0.5)),
      outputLimit_(std::max(outputLimit, 0L)) {}

EventCommand::~EventCommand() {
    finish({});
}

// Counts programs that were really spawned; an event whose pipe or spawn failed is in neither
// count.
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
    // A child stays in running_ until watch() has collected its exit, so this also holds for a
    // short moment after the program has ended.
    if (std::any_of(running_.begin(), running_.end(),
                    [&](const Child &c) { return c.kind == e.kind; })) {
        ++skipped_;
        lock.unlock();
        lines_.line("--on-event for " + e.kind + " skipped",
                    what + " skipped: the one before it still runs");
        return;
    }
    lock.unlock();

    // argv and envp only point into words_ and env, so both must stay unchanged until posix_spawnp
    // returns.
    const std::vector<std::string> env = eventEnvironment(e, environ);
    std::vector<char *> argv, envp;
    for (const auto &w : words_)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    for (const auto &v : env)
        envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);

    // Its output comes to us through a pipe and goes on to standard error,
    // capped; it reads nothing, inherits none of our other descriptors, and
    // gets a process group of its own so that a timeout stops whatever it
    // started too.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "vedrano: %s: cannot make a pipe: %s\n", what.c_str(),
                     std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: the pipe must be on 1 and 2 before everything
    // from 3 up is closed, its original descriptor included.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    // A blocked or ignored signal would stay so across exec, and the program might then not react
    // to the SIGTERM that watch() sends.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's pid, which is why watch() can signal -pid.
    // Without the flags below, none of these attributes would take effect.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    // Our copy of the write end goes too, whether or not the spawn worked: while it is open,
    // relay() would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe[1]);
    // posix_spawnp returns the error number itself, so errno is not used here.
    if (err != 0) {
        ::close(pipe[0]);
        std::fprintf(stderr, "vedrano: %s: cannot run %s: %s\n", what.c_str(), argv[0],
                     std::strerror(err));
        return;
    }
    ::fcntl(pipe[0], F_SETFL, ::fcntl(pipe[0], F_GETFL) | O_NONBLOCK);
    Child child;
    child.pid = pid;
    child.kind = e.kind;
    child.what = what;
    child.started = std::chrono::steady_clock::now();
    child.output = pipe[0];
    lock.lock();
    ++started_;
    running_.push_back(std::move(child));
    // The new thread first waits for the mutex we hold, so it finds this child in the list.
    if (!watcher_.joinable())
        watcher_ = std::thread([this] { watch(); });
    lock.unlock();
    wake_.notify_one();
}

// Reads until the pipe is empty for now (true) or ended or failed (false). The pipe is
// non-blocking, so a silent program can't hold up the others.
bool EventCommand::relay(Child &c) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(c.output, buffer, sizeof buffer);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        // With a limit of 65536 and 60000 bytes written, a read of 16384 passes on 5536 and prints
        // the note once. Reading goes on past the cap, since a full pipe would block the program.
        const long room = std::max(0L, outputLimit_ - c.written);
        const long pass = std::min(room, static_cast<long>(n));
        if (pass > 0)
            std::fwrite(buffer, 1, static_cast<std::size_t>(pass), stderr);
        c.written += n;
        if (pass < n && !c.capped) {
            c.capped = true;
            std::fprintf(stderr, "\nvedrano: %s wrote more than %ld bytes; the rest is dropped\n",
                         c.what.c_str(), outputLimit_);
        }
    }
}

void EventCommand::watch() {
    using namespace std::chrono;
    std::unique_lock lock(mutex_);
    while (!(stop_ && running_.empty())) {
        lines_.tick();
        // Wait for output (or 50 ms) without the lock, so events go on.
        std::vector<pollfd> fds;
        // The descriptors are copied because event() may grow running_ while the lock is released;
        // only this thread closes them, so they stay valid during poll.
        for (const auto &c : running_)
            if (c.output >= 0)
                fds.push_back({c.output, POLLIN, 0});
        lock.unlock();
        // A program can close its output and run on, so the loop still has to come round to check
        // for its exit.
        if (fds.empty())
            std::this_thread::sleep_for(milliseconds(50));
        else
            ::poll(fds.data(), fds.size(), 50);
        lock.lock();
        const auto now = steady_clock::now();
        // A plain finish() lets programs use their full time; only a stop request cuts them short.
        const bool hurry = stop_ && stopRequested();
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->output >= 0 && !relay(*it)) {
                ::close(it->output);
                it->output = -1;
            }
            int status = 0;
            if (!it->ended) {
                const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
                // ECHILD means there is no status left to collect; without this the child would
                // stay in the list and finish() would never return.
                if (done == it->pid || (done < 0 && errno == ECHILD)) {
                    it->ended = true;
                    if (done == it->pid && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                        lines_.line("--on-event for " + it->kind + " ended with a status",
                                    it->what + " ended with status " +
                                        std::to_string(WEXITSTATUS(status)));
                }
            }
            // Its output is taken to its end, unless something it started
            // keeps the pipe open after it has ended.
            if (it->ended) {
                // Takes what the program wrote between the relay above and its exit.
                if (it->output >= 0) {
                    relay(*it);
                    ::close(it->output);
                }
                it = running_.erase(it);
                continue;
            }
            // With a timeout of 10 s the group gets SIGTERM at 10 s and SIGKILL from 12 s,
            // repeated each pass until the child is collected. A stop request comes first and
            // allows only kStopGrace between the two.
            const auto age = now - it->started;
            if (hurry && !it->hurried) {
                ::kill(-it->pid, SIGTERM);
                it->hurried = true;
                it->hurriedAt = now;
            } else if (it->hurried && now - it->hurriedAt >= kStopGrace) {
                ::kill(-it->pid, SIGKILL);
            } else if (!it->terminated && age >= timeout_) {
                char after[32];
                std::snprintf(after, sizeof after, "%.1f s",
                              static_cast<double>(timeout_.count()) / 1000.0);
                lines_.line("--on-event for " + it->kind + " stopped after its time",
                            it->what + " still runs after " + after + "; stopping it");
                ::kill(-it->pid, SIGTERM);
                it->terminated = true;
            } else if (it->terminated && age >= timeout_ + seconds(2)) {
                ::kill(-it->pid, SIGKILL);
            }
            ++it;
        }
    }
    lines_.flush();
}

// Can be called twice, as the destructor does after a normal finish: the second call finds nothing
// to join. The lock is released before the join because watch() needs it to end.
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
