// OpenCV's own buffers refused one by one, once and from then on, in every
// call that makes them: each call fails as documented, leaves no grabber or a
// whole one, and a later stop and reopen work with nothing left allocated.
#include "alloc_probe.hpp"
#include "mat_probe.hpp"
#include "scripted.hpp"

#include <functional>
#include <set>

using namespace vt;

namespace {

struct Scenario {
    const char *name;
    std::function<void()> setUp; // runs before the probe
    std::function<long()> call;
    std::set<long> failures; // results a refused allocation may give
    long success;
};

class MatFaults : public Scripted {
  protected:
    // Runs the scenario with allocation k refused, for every k until one
    // run needs no more than k allocations.  Returns the points injected.
    long inject(const Scenario &s, bool onward) {
        for (long k = 0;; ++k) {
            SCOPED_TRACE(std::string(s.name) + (onward ? ", onward from " : ", once at ") +
                         std::to_string(k));
            stdoutOf([] { stopCapture(); });
            window().shown.clear();
            s.setUp();
            long result = 0, made = 0;
            {
                ProbeScope seam;
                MatProbe mats;
                mats.failAt = k;
                mats.failOnward = onward;
                stdoutOf([&] { result = s.call(); });
                made = mats.allocations;
                window().shown.clear(); // its copies go back through the probe
                const bool failed = made > k;
                if (failed) {
                    EXPECT_TRUE(s.failures.count(result)) << "result " << result;
                    if (result < 0) {
                        EXPECT_STREQ(vedranoLastError(), "out of memory");
                    }
                } else
                    EXPECT_EQ(result, s.success);
                if (myGrabber) {
                    EXPECT_NE(myGrabber->capture, nullptr);
                    EXPECT_NE(myGrabber->baseFrame, nullptr);
                    EXPECT_NE(myGrabber->result, nullptr);
                }
                stdoutOf([] { stopCapture(); });
                EXPECT_EQ(AllocProbe::live, 0);
                EXPECT_EQ(mats.live, 0);
                if (!failed)
                    return k;
            }
        }
    }
    void reopenWorks() {
        open({solid(32, 24), solid(32, 24)});
        setGrid(2, 2, 1, 0.5f);
        EXPECT_EQ(process(), 0);
    }
};

TEST_F(MatFaults, EveryCallThatMakesBuffersFailsCleanly) {
    const cv::Mat grey = noise(64, 48, 1, CV_8UC1), wide = noise(128, 96, 2),
                  base = noise(64, 48, 3);
    const Scenario scenarios[] = {
        {"startCapture on a grey first frame",
         [&] {
             script().frames = {grey};
             script().reads = 0;
         },
         [] { return startCapture(0); },
         {-1},
         0},
        {"process on frames of another size and format",
         [&] {
             open({base, wide, grey});
             setGrid(4, 3, 10, 0.1f);
         },
         [] {
             const long first = process();
             return first != 0 ? first : process();
         },
         {-3},
         0},
        {"grabAndProcess",
         [&] {
             open({base, base, wide});
             setGrid(4, 3, 10, 0.1f);
             window().keys = {-1, 27};
         },
         [] { return grabAndProcess(); },
         {-1},
         0},
        {"grabAndShow on odd frames",
         [&] {
             open({base, grey, wide});
             window().keys = {};
         },
         // A refused copy in the window stops the loop: it still returns its count.
         [] { return grabAndShow(); },
         {0, 1, 2},
         2},
    };
    long points = 0;
    for (const Scenario &s : scenarios)
        for (bool onward : {false, true}) {
            const long here = inject(s, onward);
            std::printf("%s, %s: %ld OpenCV allocations refused in turn\n", s.name,
                        onward ? "from k onward" : "k-th only", here);
            points += here;
            reopenWorks();
        }
    std::printf("OpenCV allocation faults injected: %ld\n", points);
    EXPECT_GT(points, 8);
}

} // namespace
