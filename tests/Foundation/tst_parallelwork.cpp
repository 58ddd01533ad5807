#include "Foundation/ParallelWork.h"

#include <QTest>
#include <QtConcurrent>

#include <atomic>

class TestParallelWork : public QObject {
    Q_OBJECT
private slots:
    void runsEveryItemOnce()
    {
        QList<int> runs(1000, 0);
        parallelFor(runs.size(), [&](qsizetype i) { ++runs[i]; });
        QCOMPARE(runs, QList<int>(1000, 1));
        parallelFor(0, [](qsizetype) { QFAIL("nothing to run"); });
    }

    // Every pool thread waits inside an outer call while the inner calls still have work: a
    // wait for pool threads would never end here.
    void nestedCallsFromEveryPoolThreadFinish()
    {
        std::atomic<int> leaves{0};
        const int threads = QThreadPool::globalInstance()->maxThreadCount();
        QList<QFuture<void>> outer;
        for (int t = 0; t < threads; ++t) {
            outer.append(QtConcurrent::run([&] {
                parallelFor(8, [&](qsizetype) { parallelFor(8, [&](qsizetype) { ++leaves; }); });
            }));
        }
        for (QFuture<void> &future : outer)
            future.waitForFinished();
        QCOMPARE(leaves.load(), threads * 64);
    }
};

QTEST_GUILESS_MAIN(TestParallelWork)
#include "tst_parallelwork.moc"
