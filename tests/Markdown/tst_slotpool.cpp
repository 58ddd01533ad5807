// The slots that blocks' presentations live in: every size class, reuse, pages given back, other
// threads, and a document's presentations handed back when it goes.
#include "Markdown/FormattedDocumentBridge.h"
#include "Markdown/IncrementalDocumentLayout.h"
#include "Markdown/SlotPool.h"

#include <QTextDocument>
#include <QtTest>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

class TstSlotPool : public QObject {
    Q_OBJECT
private slots:
    void everySizeHoldsItsBytesAndGoesBack_data()
    {
        QTest::addColumn<int>("bytes");
        for (const int bytes : {1, 7, 8, 9, 20, 24, 28, 40, 57, 64})
            QTest::addRow("%d", bytes) << bytes;
    }
    // Enough slots for several pages, each filled with its own byte: none overlaps another, and
    // once all are given back the pool holds what it held before (a page with room at most).
    void everySizeHoldsItsBytesAndGoesBack()
    {
        QFETCH(int, bytes);
        const size_t inUse = SlotPool::slotsInUse();
        const size_t pages = SlotPool::pagesHeld();
        std::vector<unsigned char *> taken;
        for (int i = 0; i < 20000; ++i) {
            auto *slot = static_cast<unsigned char *>(SlotPool::allocate(size_t(bytes)));
            QCOMPARE(reinterpret_cast<std::uintptr_t>(slot) % 8, std::uintptr_t(0));
            std::memset(slot, i & 0xff, size_t(bytes));
            taken.push_back(slot);
        }
        QCOMPARE(SlotPool::slotsInUse(), inUse + taken.size());
        QVERIFY(SlotPool::pagesHeld() > pages + 1);
        for (size_t i = 0; i < taken.size(); ++i)
            for (int b = 0; b < bytes; ++b)
                QCOMPARE(int(taken[i][b]), int(i & 0xff));
        // Every other one first: pages half used, then empty.
        for (size_t i = 0; i < taken.size(); i += 2)
            SlotPool::deallocate(taken[i], size_t(bytes));
        for (size_t i = 1; i < taken.size(); i += 2)
            SlotPool::deallocate(taken[i], size_t(bytes));
        QCOMPARE(SlotPool::slotsInUse(), inUse);
        QVERIFY(SlotPool::pagesHeld() <= pages + 1);
    }

    void slotGivenBackIsTakenAgain()
    {
        void *a = SlotPool::allocate(24);
        void *b = SlotPool::allocate(24);
        SlotPool::deallocate(a, 24);
        QCOMPARE(SlotPool::allocate(24), a);
        SlotPool::deallocate(a, 24);
        SlotPool::deallocate(b, 24);
    }

    void sizesOutsideTheSlotsGoToTheHeap()
    {
        const size_t inUse = SlotPool::slotsInUse();
        void *none = SlotPool::allocate(0);
        void *large = SlotPool::allocate(SlotPool::maxBytes + 1);
        std::memset(large, 1, SlotPool::maxBytes + 1);
        QCOMPARE(SlotPool::slotsInUse(), inUse);
        SlotPool::deallocate(none, 0);
        SlotPool::deallocate(large, SlotPool::maxBytes + 1);
        SlotPool::deallocate(nullptr, 24);
        QCOMPARE(SlotPool::slotsInUse(), inUse);
    }

    // Slots taken on one thread may be given back on another.
    void threads()
    {
        const size_t inUse = SlotPool::slotsInUse();
        std::vector<std::vector<void *>> taken(4);
        std::vector<std::thread> workers;
        for (size_t t = 0; t < taken.size(); ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < 50000; ++i) {
                    taken[t].push_back(SlotPool::allocate(16 + 8 * (size_t(i) % 4)));
                    if (i % 3 == 0) {
                        SlotPool::deallocate(taken[t].back(), 16 + 8 * (size_t(i) % 4));
                        taken[t].back() = nullptr;
                    }
                }
            });
        for (std::thread &w : workers)
            w.join();
        workers.clear();
        for (size_t t = 0; t < taken.size(); ++t)
            workers.emplace_back([&, t] {
                const std::vector<void *> &mine = taken[(t + 1) % taken.size()];
                for (size_t i = 0; i < mine.size(); ++i)
                    SlotPool::deallocate(mine[i], 16 + 8 * (i % 4));
            });
        for (std::thread &w : workers)
            w.join();
        QCOMPARE(SlotPool::slotsInUse(), inUse);
    }

    // A formatted document's blocks hold their presentations in slots; they all go back with the
    // document, and with a load that replaces them.
    void documentGivesItsPresentationsBack()
    {
        const size_t inUse = SlotPool::slotsInUse();
        QString markdown;
        for (int i = 0; i < 200; ++i)
            markdown += QStringLiteral("# Head %1\n\nSome **bold** and *italic* and `code` text.\n\n- item [link](https://example.com)\n\n")
                            .arg(i);
        {
            QTextDocument document;
            document.setDocumentLayout(new IncrementalDocumentLayout(&document));
            MarkdownRichTextCodec codec(17);
            FormattedDocumentBridge bridge(&document, &codec);
            bridge.load(markdown);
            const size_t held = SlotPool::slotsInUse() - inUse;
            QVERIFY2(held >= 600, qPrintable(QString::number(held)));
            bridge.load(markdown);
            QCOMPARE(SlotPool::slotsInUse() - inUse, held);
            bridge.load(QStringLiteral("plain\n"));
            QVERIFY(SlotPool::slotsInUse() - inUse < 10);
            bridge.load(markdown);
        }
        QCOMPARE(SlotPool::slotsInUse(), inUse);
    }
};

QTEST_MAIN(TstSlotPool)
#include "tst_slotpool.moc"
