#pragma once

#include <QObject>
#include <QTimer>

#include <time.h>

namespace ql::test {

// Measures the longest stretch the GUI thread spent working without getting back to its event
// loop: a fast timer notes the thread's CPU time at every firing; the largest difference
// between two firings bounds the longest stall from above. Thread CPU time counts only this
// thread's own work, so a loaded machine (other processes, a slow sanitizer neighbour) does not
// make the figure grow the way wall-clock gaps between firings would.
class GuiStallProbe
{
public:
    GuiStallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double now = threadCpuMs();
            m_longestMs = std::max(m_longestMs, now - m_lastMs);
            m_lastMs = now;
            ++m_firings;
        });
    }
    void start()
    {
        m_lastMs = threadCpuMs();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    double longestMs() const { return m_longestMs; }
    int firings() const { return m_firings; }

private:
    static double threadCpuMs()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    }

    QTimer m_timer;
    double m_lastMs = 0;
    double m_longestMs = 0;
    int m_firings = 0;
};

} // namespace ql::test
