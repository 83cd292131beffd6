// Host worker threads for the batch operations. The calling thread and up to
// P - 1 helper threads run the chunks of one operation, each chunk claimed
// from a shared counter; the call returns once every chunk has run.
//
// Unlike a fork-join team, nothing waits for a helper that has not started: a
// helper that the system has parked claims nothing and holds nothing up, so on
// a busy machine a call degrades towards the caller running it alone instead
// of waiting a scheduler time slice for every worker to check in. Helpers spin
// for a short while after a job (so that back-to-back calls find them awake),
// then sleep. A second caller that finds the helpers busy runs its own call on
// its own thread. After fork() the child starts with no helpers and makes new
// ones when it needs them. Helpers beyond the thread count in force leave
// once they are idle, so lowering the count also ends threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace sorvat::batch::threads {

// Largest thread count accepted by set_num_threads.
constexpr int MAX_THREADS = 1024;
// How long a helper keeps looking for work after a job before it sleeps, and
// how long a caller spins for helpers' last chunks before it yields its core.
constexpr auto SPIN = std::chrono::microseconds(50);

// Test builds define SORVAT_POOL_STRESS to give up the core at the points
// where helpers race with callers, so that stress tests reach the rare orders.
#ifdef SORVAT_POOL_STRESS
#define SORVAT_POOL_RACE_POINT() std::this_thread::yield()
#else
#define SORVAT_POOL_RACE_POINT() ((void)0)
#endif

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The CPUs this process may run on (read once).
inline int cpu_count() {
    static const int count = [] {
#if defined(__linux__)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            const int n = CPU_COUNT(&set);
            if (n >= 1) return n > MAX_THREADS ? MAX_THREADS : n;
        }
#endif
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1 : (n > unsigned(MAX_THREADS) ? MAX_THREADS : int(n));
    }();
    return count;
}

// OMP_NUM_THREADS as last read by read_environment (0: unset or not a
// positive number).
inline std::atomic<int>& env_threads() {
    static std::atomic<int> n{-1};  // -1: not read yet
    return n;
}

// Reads OMP_NUM_THREADS (its first entry) again. Called at the start of
// every batch call, by the thread that makes it, while nothing else may
// change the environment (the Python module calls it holding the interpreter
// lock, which writes to os.environ hold too), so that a value changed
// between calls (Ray does, between tasks in one worker) is followed. Parses
// only when the variable's text is another string than last time.
inline void read_environment() {
    static std::atomic<const char*> last{nullptr};
    const char* env = std::getenv("OMP_NUM_THREADS");
    if (env == last.load(std::memory_order_relaxed) && env_threads().load(std::memory_order_relaxed) >= 0) return;
    int n = 0;
    if (env) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && v >= 1) n = v > MAX_THREADS ? MAX_THREADS : int(v);
    }
    last.store(env, std::memory_order_relaxed);
    env_threads().store(n, std::memory_order_relaxed);
}

// The count set by set_num_threads (0: none set).
inline std::atomic<int>& thread_setting() {
    static std::atomic<int> n{0};
    return n;
}

// The thread count in force: the last set_num_threads, else OMP_NUM_THREADS
// as last read (Ray sets it to an actor's or task's CPUs), else the CPUs
// this process may run on.
inline int num_threads() {
    const int set = thread_setting().load(std::memory_order_relaxed);
    if (set > 0) return set;
    int env = env_threads().load(std::memory_order_relaxed);
    if (env < 0) {
        read_environment();
        env = env_threads().load(std::memory_order_relaxed);
    }
    return env > 0 ? env : cpu_count();
}

// Most chunks one job is split into (the ticket counts them in 32 bits).
constexpr size_t MAX_CHUNKS = size_t(1) << 31;

// A long operation's calling thread asks, between its chunks and at most
// every INTERRUPT_EVERY, whether to stop early (the Python module answers
// whether Ctrl-C was pressed). Null: never.
using InterruptCheck = bool (*)();
constexpr auto INTERRUPT_EVERY = std::chrono::milliseconds(100);

inline std::atomic<InterruptCheck>& interrupt_check() {
    static std::atomic<InterruptCheck> check{nullptr};
    return check;
}

// While an Uninterruptible lives on a thread, that thread's operations run
// whole: a caller that checks for Ctrl-C between steps of its own (a
// rollout between its blocks) keeps each step complete.
inline int& uninterruptible_depth() {
    thread_local int depth = 0;
    return depth;
}

struct Uninterruptible {
    Uninterruptible() { ++uninterruptible_depth(); }
    ~Uninterruptible() { --uninterruptible_depth(); }
    Uninterruptible(const Uninterruptible&) = delete;
    Uninterruptible& operator=(const Uninterruptible&) = delete;
};

inline bool& interrupted_flag() {
    thread_local bool flag = false;
    return flag;
}

// Whether the last operation of this thread stopped early, leaving chunks
// undone; reading it clears it.
inline bool take_interrupted() {
    const bool was = interrupted_flag();
    interrupted_flag() = false;
    return was;
}

// Polls interrupt_check at most every INTERRUPT_EVERY, counted from the
// first time it is asked (so an operation of one chunk never reads the clock).
class Interrupter {
  public:
    Interrupter()
        : check_(uninterruptible_depth() > 0 ? nullptr : interrupt_check().load(std::memory_order_relaxed)) {}

    // True (and the thread's flag set) when the operation must stop.
    bool due() {
        if (!check_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (next_ == std::chrono::steady_clock::time_point{}) next_ = now + INTERRUPT_EVERY;
        if (now < next_) return false;
        next_ = now + INTERRUPT_EVERY;
        if (!check_()) return false;
        interrupted_flag() = true;
        return true;
    }

  private:
    InterruptCheck check_;
    std::chrono::steady_clock::time_point next_;
};

// Calls fn(c) for c in [0, chunks) on the calling thread, in order, unless
// interrupted between two of them.
template <class Fn>
void run_here(size_t chunks, const Fn& fn) {
    Interrupter stop;
    for (size_t c = 0; c < chunks; ++c) {
        if (c > 0 && stop.due()) return;
        fn(c);
    }
}

class Pool {
  public:
    // The process's pool (a new one in a child made by fork).
    static Pool& get() {
        Pool* p = instance().load(std::memory_order_acquire);
        if (p) return *p;
        static const bool registered = [] {
            pthread_atfork(nullptr, nullptr, [] { instance().store(nullptr, std::memory_order_relaxed); });
            return true;
        }();
        (void)registered;
        // Never freed: helpers may still be waiting on its members at exit.
        Pool* fresh = new Pool();
        if (instance().compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;  // another thread made it first; nothing started on ours
        return *p;
    }

    // Calls fn(c) once for every c in [0, chunks), on the calling thread and
    // on at most helpers other threads, and returns when all have returned.
    // When interrupted, the chunks nobody has taken yet are left undone.
    template <class Fn>
    void run(size_t chunks, int helpers, const Fn& fn) {
        if (helpers <= 0 || chunks <= 1 || chunks > MAX_CHUNKS ||
            busy_.test_and_set(std::memory_order_acquire)) {
            run_here(chunks, fn);
            return;
        }
        if (size_t(helpers) > chunks - 1) helpers = int(chunks - 1);
        ensure_helpers(helpers);

        done_.store(0, std::memory_order_relaxed);
        call_.store(&call_fn<Fn>, std::memory_order_relaxed);
        ctx_.store(&fn, std::memory_order_relaxed);
        helpers_.store(uint32_t(helpers), std::memory_order_relaxed);
        const uint32_t seq = seq_.load(std::memory_order_relaxed) + 1;
        slots_.store(uint64_t(seq) << 32, std::memory_order_relaxed);
        ticket_.store(uint64_t(seq) << 32 | chunks, std::memory_order_relaxed);
        seq_.store(seq, std::memory_order_seq_cst);  // publishes the job
        wake(helpers);

        size_t mine = 0, dropped = 0;
        Interrupter stop;
        for (uint32_t c; claim(seq, c);) {
            fn(c);
            ++mine;
            if (stop.due()) {
                dropped = drop(seq);
                break;
            }
        }
        const uint64_t target = chunks - mine - dropped;
        wait_until([&] { return done_.load(std::memory_order_acquire) >= target; });
        busy_.clear(std::memory_order_release);
    }

  private:
    static std::atomic<Pool*>& instance() {
        static std::atomic<Pool*> p{nullptr};
        return p;
    }

    template <class Fn>
    static void call_fn(const void* ctx, size_t c) {
        (*static_cast<const Fn*>(ctx))(c);
    }

    template <class Pred>
    static void wait_until(const Pred& ready) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned k = 0; !ready(); ++k) {
            if ((k & 63) == 63 && std::chrono::steady_clock::now() - start > SPIN)
                std::this_thread::yield();
            else
                cpu_relax();
        }
    }

    // Takes a chunk of job seq (the highest one left), if it has one left. The
    // count left lives in the ticket next to the job number, so a helper that
    // wakes late can never take a chunk of a job other than the one it read.
    bool claim(uint32_t seq, uint32_t& chunk) {
        uint64_t t = ticket_.load(std::memory_order_relaxed);
        for (;;) {
            if (uint32_t(t >> 32) != seq || uint32_t(t) == 0) return false;
            if (ticket_.compare_exchange_weak(t, t - 1, std::memory_order_acq_rel)) {
                chunk = uint32_t(t) - 1;
                return true;
            }
        }
    }

    // Takes every chunk of job seq that is left; returns how many.
    uint32_t drop(uint32_t seq) {
        uint64_t t = ticket_.load(std::memory_order_relaxed);
        while (uint32_t(t >> 32) == seq && uint32_t(t) != 0)
            if (ticket_.compare_exchange_weak(t, uint64_t(seq) << 32, std::memory_order_acq_rel)) return uint32_t(t);
        return 0;
    }

    // Takes one of job seq's helper places, if one is left. A place taken on
    // a stale count only leads to claims that fail.
    bool enlist(uint32_t seq, uint32_t helpers) {
        uint64_t s = slots_.load(std::memory_order_relaxed);
        for (;;) {
            if (uint32_t(s >> 32) != seq || uint32_t(s) >= helpers) return false;
            if (slots_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) return true;
        }
    }

    void wake(int helpers) {
        if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
        { std::lock_guard<std::mutex> hold(mutex_); }
        if (helpers >= spawned_.load(std::memory_order_relaxed))
            wakeup_.notify_all();
        else
            for (int k = 0; k < helpers; ++k) wakeup_.notify_one();
    }

    // Starts helper threads until there are `helpers`; a thread that cannot be
    // started only means fewer helpers.
    void ensure_helpers(int helpers) {
        if (spawned_.load(std::memory_order_acquire) >= helpers) return;
        std::lock_guard<std::mutex> hold(mutex_);
        while (spawned_.load(std::memory_order_relaxed) < helpers) {
            try {
                std::thread(&Pool::helper_loop, this).detach();
            } catch (...) {
                return;
            }
            spawned_.fetch_add(1, std::memory_order_release);
        }
    }

  public:
    // Wakes the sleeping helpers, so that those beyond the thread count leave.
    void wake_all() {
        { std::lock_guard<std::mutex> hold(mutex_); }
        wakeup_.notify_all();
    }

  private:
    bool extra() const { return spawned_.load(std::memory_order_relaxed) > num_threads() - 1; }

    // True when the calling helper is one beyond the thread count in force:
    // it is then counted out and must leave.
    bool leave_if_extra() {
        int n = spawned_.load(std::memory_order_relaxed);
        while (n > num_threads() - 1)
            if (spawned_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
        return false;
    }

    void helper_loop() {
        uint32_t seen = seq_.load(std::memory_order_acquire);
        for (;;) {
            if (leave_if_extra()) return;
            uint32_t seq = 0;
            const auto start = std::chrono::steady_clock::now();
            for (unsigned k = 0;; ++k) {
                seq = seq_.load(std::memory_order_acquire);
                if (seq != seen) break;
                if ((k & 63) == 63 && std::chrono::steady_clock::now() - start > SPIN) {
                    std::unique_lock<std::mutex> hold(mutex_);
                    sleepers_.fetch_add(1, std::memory_order_seq_cst);
                    wakeup_.wait(hold, [&] { return seq_.load(std::memory_order_seq_cst) != seen || extra(); });
                    sleepers_.fetch_sub(1, std::memory_order_relaxed);
                    seq = seq_.load(std::memory_order_acquire);
                    break;
                }
                cpu_relax();
            }
            if (seq == seen) continue;  // woken to leave, if still one too many
            seen = seq;
            // The job's fields may already belong to a later job. A claim of job
            // seq succeeds only while that job is unfinished, and then no later
            // job can have been written yet: what was read is job seq's.
            const auto call = call_.load(std::memory_order_relaxed);
            SORVAT_POOL_RACE_POINT();
            const void* ctx = ctx_.load(std::memory_order_relaxed);
            if (!enlist(seq, helpers_.load(std::memory_order_relaxed))) continue;
            for (uint32_t c; (SORVAT_POOL_RACE_POINT(), claim(seq, c));) {
                call(ctx, c);
                done_.fetch_add(1, std::memory_order_release);
            }
        }
    }

    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;  ///< a caller owns the helpers
    std::atomic<uint32_t> seq_{0};              ///< number of the latest job (wraps)
    std::atomic<uint64_t> ticket_{0};           ///< job number << 32 | chunks left
    std::atomic<uint64_t> slots_{0};            ///< job number << 32 | helpers enlisted
    std::atomic<uint64_t> done_{0};             ///< chunks finished by helpers
    std::atomic<void (*)(const void*, size_t)> call_{nullptr};
    std::atomic<const void*> ctx_{nullptr};
    std::atomic<uint32_t> helpers_{0};
    std::atomic<int> spawned_{0};
    std::atomic<int> sleepers_{0};
    std::mutex mutex_;
    std::condition_variable wakeup_;
};

// n must lie in [1, MAX_THREADS]; the caller checks. Helpers beyond the new
// count leave once idle.
inline void set_num_threads(int n) {
    thread_setting().store(n, std::memory_order_relaxed);
    Pool::get().wake_all();
}

}  // namespace sorvat::batch::threads
