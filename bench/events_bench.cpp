// UI signal plumbing figures: throughput from a worker thread to the main
// loop, push-to-handler latency when the delivery thread is idle, and the
// CPU an idle delivery thread uses.
//   events_bench [signals=200000] [latency samples=5000]
#include "BenchResult.h"
#include "events/EventThread.h"
#include "events/MainThreadLoop.h"
#include "events/ThreadQueueList.h"
#include "events/UIEventManager.h"
#include "events/UISignalEvent.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time of the whole process, in seconds, with the whole-second and microsecond
// parts added separately.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Members are built in declaration order, so Queue and Loop exist before Thread and Sender take
// them, and they are torn down in reverse order.
struct TPlumbing {
    TMainThreadLoop Loop;
    TThreadQueueList Queue;
    TUIEventManager Manager;
    TEventThread Thread{Queue, Loop.Handover()};
    TUISignalSender Sender{Queue, Manager};
};

// The worker sends the integers 0 to N-1. The handler runs on the main loop, sums them and stops
// the loop at the N-th, so Run returns only once every signal has been handled.
void Throughput(int N) {
    TPlumbing p;
    int handled = 0;
    int64_t sum = 0;
    p.Manager.SetScriptHook([](const std::string&) {}); // the script call's place
    p.Manager.RegisterEvent(
        "progress",
        [&](TUIEventType, PTValue V, void*) {
            sum += V->fInteger;
            if (++handled == N) p.Loop.Stop();
        },
        nullptr);
    p.Thread.Start();
    auto t0 = Clock::now();
    // Declared after p, the jthread is joined before the plumbing it sends through is destroyed.
    std::jthread worker([&] {
        for (int i = 0; i < N; ++i)
            p.Sender.SendInteger("progress", uePart, i);
    });
    p.Loop.Run();
    // The clock started before the worker was created, so thread start-up is part of the figure.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("throughput: %d signals with payload in %.3f s = %.0f signals/s (%.2f us each)\n",
                N, secs, N / secs, secs * 1e6 / N);
    // 0 + 1 + ... + (N-1) is N(N-1)/2, for example 6 when N = 4. A lost or doubled signal changes
    // the sum, and the check only prints.
    if (sum != int64_t(N) * (N - 1) / 2) std::printf("  ERROR: payload sum mismatch\n");
    vesk::bench::Report("UI signals from a worker to their handlers on the main loop",
                        vesk::bench::Fixed(secs * 1e6 / N, 2) + " us each", "-", "-");
}

void Latency(int Samples) {
    TPlumbing p;
    std::vector<double> us;
    us.reserve(size_t(Samples));
    p.Manager.RegisterEvent(
        "status",
        [&](TUIEventType, PTValue V, void*) {
            // The payload is the send time as a raw steady_clock tick count. The handler rebuilds
            // the time point on the same clock and takes the gap in microseconds.
            auto sent = Clock::time_point(Clock::duration(V->fInteger));
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            if (int(us.size()) == Samples) p.Loop.Stop();
        },
        nullptr);
    p.Thread.Start();
    std::jthread worker([&] {
        for (int i = 0; i < Samples; ++i) {
            // Long enough apart for the delivery thread and the main loop to fall asleep.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            p.Sender.SendInteger("status", ueContext, Clock::now().time_since_epoch().count());
        }
    });
    p.Loop.Run();
    std::sort(us.begin(), us.end());
    // Percentile by index floor(q * size), clamped to the last element: with 5,000 samples, q =
    // 0.5 reads index 2500 and q = 0.99 reads index 4950.
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    std::printf("latency push -> handler on the main loop, from idle (%d samples): "
                "median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
                Samples, at(0.5), at(0.9), at(0.99), us.back());
    vesk::bench::Report("UI signal latency from an idle delivery thread",
                        vesk::bench::Fixed(at(0.5), 1) + " us median, p99 " +
                            vesk::bench::Fixed(at(0.99), 1) + " us",
                        "-", "-");
}

// Starts only the delivery thread and never runs the loop, then charges all process CPU over two
// seconds of sleep to the idle plumbing. The target is strict, so 0.002 s of CPU in 2 s (0.1 %)
// fails.
void IdleCpu() {
    TPlumbing p;
    p.Thread.Start();
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = CpuSeconds() - c0;
    std::printf("idle: %.2f s wall, %.4f s CPU for the whole process (%.3f%% of one core)\n", wall,
                cpu, 100 * cpu / wall);
    vesk::bench::Result("idle signal plumbing: processor use",
                        vesk::bench::Fixed(100 * cpu / wall, 3) + " % of one core", "-", "-",
                        "< 0.1 %", 100 * cpu / wall < 0.1);
    p.Loop.Stop();
}

} // namespace

int main(int argc, char** argv) {
    // Each test builds its own plumbing, so none inherits signals or threads from the one before.
    int n = argc > 1 ? std::atoi(argv[1]) : 200000;
    int samples = argc > 2 ? std::atoi(argv[2]) : 5000;
    Throughput(n);
    Latency(samples);
    IdleCpu();
    return 0;
}
