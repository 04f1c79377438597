// The engine pool. The engine keeps global state, so every job runs in a
// process of its own that starts from the same initialised engine:
//
//   ttsd (threads) --control socket--> engine helper (the engine initialised
//                                       once; nothing else runs there)
//        <--------- job channel ------ worker (forked from the helper ahead
//                                       of need, one job, then _exit)
//
// The helper is forked before the server starts any thread. (The engine
// starts one thread of its own there, which waits, idle, for asynchronous
// playback; a fork copies only the forking thread, and the workers synthesise
// synchronously.) The helper forks a worker whenever the server asks for one
// and hands it over as a socket (the job channel) plus a pidfd; the server
// sends the job on the channel, the worker synthesises and encodes, and
// streams framed output (audio bytes, marks, the end with its result). The
// helper reaps every worker and reports how it ended. Helper and workers die
// with the server (PR_SET_PDEATHSIG; the helper also ends its workers when
// the server closes the control socket).
//
// The server side (this file) admits at most `workers` jobs at once; further
// jobs wait in first-come order, each asleep on its turn's eventfd, which the
// pool signals once the job is first in line and a slot is free. A job whose
// client has its buffer full pauses: it gives its turn up (its worker,
// unread, blocks on its channel) and later waits again for a turn, in its
// first-come place. The spare-worker policy is one function,
// Pool::request_spares: kSpares pristine workers are kept forked ahead of
// need. The helper and the workers are in helper.cpp, the messages and frames
// between the processes in channel.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "wake.h"

namespace ttsd {

// A worker ready for one job. Dropping it ends the process.
struct Worker {
    pid_t pid = -1;
    Fd channel;  // job out, frames in
    Fd pidfd;
    Worker() = default;
    Worker(Worker &&) = default;
    Worker &operator=(Worker &&) = default;
    ~Worker() { kill(); }
    void kill();  // SIGKILL through the pidfd: never another process
};

class Pool {
  public:
    Pool() = default;
    ~Pool() { stop(); }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Forks the engine helper and waits for the engine to start. Call before
    // any thread exists. False with a message when the engine cannot start.
    bool start(int workers, std::string &error);
    // Serves the helper's messages from a thread of its own (call once
    // threads are fine).
    void run();
    // Ends the helper and every worker; waits for the helper.
    void stop();

    int workers() const { return workers_; }
    // False once the helper has gone (nothing can be synthesised any more).
    bool alive() const;

    // A place in the queue of jobs; leaving it (destruction) gives the place
    // or the running slot up. The pool signals its wake descriptor when the
    // job's turn to run has come, so a job waits for it in its own poll().
    class Turn {
      public:
        Turn(Turn &&o) noexcept
            : pool_(o.pool_),
              id_(o.id_),
              state_(o.state_),
              paused_(o.paused_),
              wake_(std::move(o.wake_)) {
            o.pool_ = nullptr;
        }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        Turn &operator=(Turn &&) = delete;
        ~Turn() { leave(); }
        // Waits up to `bound` for this job's turn to run; true once it runs.
        // (0: only a look.)
        bool wait(std::chrono::milliseconds bound);
        // Readable once the turn may have come (wait(0) tells); -1 when no
        // descriptor could be made, and the waiter looks again now and then.
        int wake_fd() const { return wake_.fd(); }
        void clear_wake() const { wake_.clear(); }
        void leave();  // the job no longer runs (or waits)
        // The running job gives its slot up for now: the next in line runs.
        void pause();
        // A paused job waits for a turn again, placed by its arrival among
        // the jobs that wait; wait() then tells when it runs.
        void resume();
        bool running() const { return state_ == State::Running; }

      private:
        friend class Pool;
        enum class State { Waiting, Running, Paused, Left };
        Turn(Pool &p, std::uint64_t id) : pool_(&p), id_(id) {}
        bool try_run();  // with the pool's lock held
        Pool *pool_;
        std::uint64_t id_;
        State state_ = State::Waiting;
        bool paused_ = false;  // counted in the pool's paused jobs
        Wake wake_;
    };
    Turn enter();

    // A running job's hold on the pool: its turn and its worker. Dropping it
    // kills the worker (when still there), forgets it and gives the turn up.
    class Lease {
      public:
        Lease(Lease &&o) noexcept
            : pool_(o.pool_), turn_(std::move(o.turn_)), worker_(std::move(o.worker_)) {
            o.pool_ = nullptr;
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Lease &operator=(Lease &&) = delete;
        ~Lease();
        int channel() const { return worker_.channel.get(); }  // job out, frames in
        Turn &turn() { return turn_; }
        const Turn &turn() const { return turn_; }
        // How the worker ended, waited for up to `bound` ("worker killed by
        // signal 9 (Killed)").
        std::string exit_reason(std::chrono::milliseconds bound);

      private:
        friend class Pool;
        Lease(Pool &p, Turn &&t, Worker &&w)
            : pool_(&p), turn_(std::move(t)), worker_(std::move(w)) {}
        Pool *pool_;
        Turn turn_;
        Worker worker_;
    };
    // A pristine worker for the running `turn`, waited for up to `bound`;
    // nothing (and the turn given up) when none comes.
    std::optional<Lease> take(Turn turn, std::chrono::milliseconds bound);

    // Jobs synthesising now, and waiting for a worker (in order).
    std::size_t running() const;
    std::size_t queued() const;
    // Jobs paused for their clients (their workers idle), including those
    // waiting for a turn to go on.
    std::size_t paused() const;

  private:
    void read_messages();
    void on_spawned(const Message &m, std::vector<Fd> &fds);  // with mu_ held
    void on_exited(pid_t pid, int status);                    // with mu_ held
    void request_spares();                                    // with mu_ held
    std::string exit_reason(pid_t pid, std::chrono::milliseconds bound);
    void forget(pid_t pid);  // with mu_ held: no reason wanted
    void wake_next();        // with mu_ held: tells the next in line when it may run

    int workers_ = 1;
    pid_t helper_ = -1;
    Fd control_;
    std::thread reader_;

    mutable std::mutex mu_;
    std::condition_variable cv_;  // a spare came, a worker's end is known, the helper went
    std::deque<Worker> spares_;
    std::size_t spawning_ = 0;  // spares asked for, not yet arrived
    bool helper_gone_ = false;
    bool stopping_ = false;
    struct Track {
        bool wanted = true;
        std::optional<int> status;
    };
    std::map<pid_t, Track> tracked_;  // workers handed out, until their end is known
    struct Waiting {
        std::uint64_t id;  // grows with arrival
        int wake;          // the turn's wake descriptor
    };
    std::list<Waiting> waiting_;  // first come first
    std::size_t running_ = 0;
    std::size_t paused_ = 0;    // paused turns, waiting or not
    std::size_t resuming_ = 0;  // paused turns in waiting_
    std::uint64_t next_id_ = 0;
};

}  // namespace ttsd
