#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace debugmove {

// A small fixed set of threads that copy files while the thread that walks a
// tree goes on listing and making entries, so that several copies are in
// flight, as a disk and the page cache serve best. Each job's `work` runs on
// a worker and touches only what it was given; its `finish` runs later on
// the thread that handed it out (inside submit() or finishAll()), where the
// move's own books are kept, so nothing but the queues is shared. At most a
// few jobs per worker are out at once, which bounds the descriptors and the
// memory that a tree of any size takes.
class CopyWorkers
{
public:
    // `threads` workers, at least one.
    explicit CopyWorkers(int threads);
    ~CopyWorkers();
    CopyWorkers(const CopyWorkers &) = delete;
    CopyWorkers &operator=(const CopyWorkers &) = delete;

    // Workers for the processors this process may run on: at least two, so
    // that one copy waits on the disk while another goes on, and eight at
    // most. Most of a move is metadata calls that the kernel answers from
    // its caches, one processor each, so more processors make it faster up
    // to the locks of the file system (a rename across folders takes one
    // lock for the whole file system); the disk's share is queued anyway.
    static int defaultThreads();
    int threads() const { return int(m_threads.size()); }

    // Hands out a job, first finishing those done, and waiting while too
    // many are out.
    void submit(std::function<void()> work, std::function<void()> finish);
    // Waits for every job handed out and finishes each.
    void finishAll();

private:
    struct Job
    {
        std::function<void()> work;
        std::function<void()> finish;
    };
    void runWorker();
    // Runs the finishes of the jobs done; `lock` is held on entry and exit.
    void finishDone(std::unique_lock<std::mutex> &lock);

    std::mutex m_mutex;
    std::condition_variable m_queued;   // a job to run, or the end
    std::condition_variable m_finished; // a job done
    std::deque<Job> m_waiting;
    std::deque<Job> m_done;
    size_t m_out = 0; // handed out and not yet finished
    size_t m_limit;
    bool m_ending = false;
    std::vector<std::thread> m_threads;
};

} // namespace debugmove
