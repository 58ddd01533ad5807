#pragma once

// Timing helpers shared by the benchmark programs.

#include <QElapsedTimer>

#include <algorithm>
#include <vector>

template <typename Container>
double median(Container values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median wall time of runs calls of f, in nanoseconds.
template <typename F>
double medianNs(int runs, F &&f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        f();
        times.push_back(double(timer.nsecsElapsed()));
    }
    return median(times);
}

template <typename F>
double medianSeconds(int runs, F &&f)
{
    return medianNs(runs, std::forward<F>(f)) / 1e9;
}
