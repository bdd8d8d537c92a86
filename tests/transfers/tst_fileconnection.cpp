/*
 * Tests how a TransferQueueManager behaves when it is constructed and when it is handed a file
 * connection it did not ask for. initTestCase declares the settings and user types once for all
 * tests and points logging at a path under a temporary directory. Each test builds its own
 * manager. One test checks that construction resets the stored request counter to 1 and leaves the
 * order counter alone. The other hands the manager a live loopback socket and checks the log
 * lines, the socket's deletion and the peer's disconnection.
 */
#include <QtTest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/Log.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "server/Settings.h"
#include "transfers/TransferQueueManager.h"

class TestFileConnection : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void requestCounterStartsAtOne();
    void unexpectedConnectionIsClosed_data();
    void unexpectedConnectionIsClosed();

private:
    QTemporaryDir m_logDir;
    DataSaver m_saver;
};

void TestFileConnection::initTestCase()
{
    DeclareSettingsTypes();
    // The server connection's user types, which the engine follows.
    Type* lp_user = d.NewType("user", true, false, true);
    lp_user->RelateToType(d.NewType("is_online", false, true, true), Many, One, false);
    lp_user->RelateToType(d.NewType("is_tracked", false, true, true), Many, One, false);
    SetLogFolder(m_logDir.path() + "/absent");
}

// Set before the data file is loaded; a value already there is replaced.
void TestFileConnection::requestCounterStartsAtOne()
{
    SetSetting("transfer_req_counter", "42");
    SetSetting("transfer_order_counter", "42");

    TransferQueueManager l_manager;
    // Constructing the manager makes the global transferQueueManager point to it.
    QCOMPARE(transferQueueManager, &l_manager);
    QCOMPARE(GetSetting("transfer_req_counter"), std::string("1"));
    // The reset replaces the stored value rather than adding another, so the counter item holds
    // exactly one global_value.
    QCOMPARE(ItemPtr(d.GetType("global")->HasItem("transfer_req_counter")).GetItems("global_value").size(), std::size_t(1));
    // Only the request counter is reset; the order counter keeps the 42 set above.
    QCOMPARE(GetSetting("transfer_order_counter"), std::string("42"));
}

void TestFileConnection::unexpectedConnectionIsClosed_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<uint>("req");
    QTest::addColumn<QString>("line");

    QTest::newRow("plain") << QByteArray("alice") << 7u << QString("File connection created by user alice for req 7");
    // Latin-1 bytes; a "%2" in the name is text, not a place for the number.
    QTest::newRow("Latin-1 name with a percent sign")
        << QByteArray("Jos\xe9%2") << 4294967295u << QString::fromLatin1("File connection created by user Jos\xe9%2 for req 4294967295");
}

// The socket is taken over: the line is logged, the peer sees the link close and
// the socket object is deleted through the event loop.
void TestFileConnection::unexpectedConnectionIsClosed()
{
    QFETCH(QByteArray, user);
    QFETCH(uint, req);
    QFETCH(QString, line);

    QTcpServer l_server;
    // Port 0 lets the system choose a free port, which serverPort reads back.
    QVERIFY(l_server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket l_peer;
    l_peer.connectToHost(QHostAddress::LocalHost, l_server.serverPort());
    QVERIFY(l_peer.waitForConnected(kPatientWaitMs));
    QVERIFY(l_server.waitForNewConnection(kPatientWaitMs));
    // A QPointer turns null once the manager deletes the socket, which is what the end of the test
    // waits for.
    QPointer<QTcpSocket> l_socket = l_server.nextPendingConnection();
    QVERIFY(l_socket);

    LogCapture l_capture;
    SetLogSink(&l_capture);
    TransferQueueManager l_manager;
    l_manager.OnFileConnection(user.toStdString(), l_socket, req);
    // The sink is cleared before the checks, because a failing check returns early and destroys
    // l_capture while it would still be the sink.
    SetLogSink(nullptr);

    QCOMPARE(l_capture.m_lines.size(), 2);
    QVERIFY2(l_capture.m_lines[0].startsWith("Transfer Queue|["), qPrintable(l_capture.m_lines[0]));
    QVERIFY2(l_capture.m_lines[0].endsWith("] " + line), qPrintable(l_capture.m_lines[0]));
    QVERIFY2(l_capture.m_lines[1].endsWith("]    Download not found, aborting"), qPrintable(l_capture.m_lines[1]));

    // QTRY_ macros keep processing events until the check passes, so the deferred deletion and the
    // peer's disconnect get a chance to arrive.
    QTRY_VERIFY(l_socket.isNull());
    QTRY_COMPARE(l_peer.state(), QAbstractSocket::UnconnectedState);
}

QTEST_GUILESS_MAIN(TestFileConnection)
#include "tst_fileconnection.moc"
