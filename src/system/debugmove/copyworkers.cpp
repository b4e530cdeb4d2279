#include "copyworkers.h"

#include <algorithm>

#include <sched.h>

namespace debugmove {

namespace {

// Copies in flight at most, besides the ones each worker runs.
constexpr size_t WaitingPerThread = 3;
constexpr int MostThreads = 8;

} // namespace

CopyWorkers::CopyWorkers(int threads)
    : m_limit(size_t(std::max(threads, 1)) * (1 + WaitingPerThread))
{
    for (int i = 0; i < std::max(threads, 1); ++i)
        m_threads.emplace_back([this] { runWorker(); });
}

CopyWorkers::~CopyWorkers()
{
    finishAll();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_queued.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

int CopyWorkers::defaultThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(processors, 2, MostThreads);
}

void CopyWorkers::submit(std::function<void()> work, std::function<void()> finish)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    finishDone(lock);
    while (m_out >= m_limit) {
        m_finished.wait(lock, [this] { return !m_done.empty(); });
        finishDone(lock);
    }
    m_waiting.push_back({std::move(work), std::move(finish)});
    ++m_out;
    lock.unlock();
    m_queued.notify_one();
}

void CopyWorkers::finishAll()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_out > 0) {
        m_finished.wait(lock, [this] { return !m_done.empty(); });
        finishDone(lock);
    }
}

void CopyWorkers::finishDone(std::unique_lock<std::mutex> &lock)
{
    while (!m_done.empty()) {
        {
            Job job = std::move(m_done.front());
            m_done.pop_front();
            --m_out;
            lock.unlock();
            job.finish();
        } // The job and what it holds go before the lock is taken again.
        lock.lock();
    }
}

void CopyWorkers::runWorker()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_ending || !m_waiting.empty(); });
        if (m_waiting.empty())
            return;
        Job job = std::move(m_waiting.front());
        m_waiting.pop_front();
        lock.unlock();
        job.work();
        // The work's own resources (its descriptors) go before the finish.
        job.work = nullptr;
        lock.lock();
        m_done.push_back(std::move(job));
        m_finished.notify_one();
    }
}

} // namespace debugmove
