// workBeside over its one kept thread: what the work throws reaches the caller, and a call made
// from the pump while the thread is busy (a handler of the window's events) returns, its work run
// after the one under way.
#include "io/exception.h"
#include "update/work_beside.h"

#include <QTest>

#include <future>
#include <thread>
#include <vector>

class TestWorkBeside : public QObject {
    Q_OBJECT
private slots:
    void failureReachesTheCaller();
    void callFromThePumpWhileBusy();
};

void TestWorkBeside::failureReachesTheCaller()
{
    bool thrown = false;
    try {
        workBeside({}, [] { throw Exception("the copy failed"); });
    } catch (const Exception& e) {
        thrown = QByteArray(e.what()) == "the copy failed";
    }
    QVERIFY(thrown);
    // The thread is free for the next call.
    std::thread::id ran;
    workBeside({}, [&ran] { ran = std::this_thread::get_id(); });
    QVERIFY(ran != std::this_thread::get_id());
}

void TestWorkBeside::callFromThePumpWhileBusy()
{
    // The first work goes on only once the pump has begun its own call, so that call comes
    // while the thread is busy with it.
    std::promise<void> pumpCalls;
    std::future<void> pumpCalled = pumpCalls.get_future();
    std::vector<int> order;
    bool nested = false;
    const auto pump = [&] {
        if (nested)
            return;
        nested = true;
        pumpCalls.set_value();
        workBeside({}, [&order] { order.push_back(2); });
    };
    workBeside(pump, [&] {
        pumpCalled.wait();
        order.push_back(1);
    });
    QVERIFY(nested);
    QCOMPARE(order, (std::vector<int> { 1, 2 }));
}

QTEST_APPLESS_MAIN(TestWorkBeside)
#include "tst_work_beside.moc"
