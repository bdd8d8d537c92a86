// The end of the peer messenger, in a process of its own (its item types exist once
// per process): once its destructor has begun, the last signals of its sockets
// change nothing in the graph and log nothing, every socket it still owned goes
// with it, and the graph events it subscribed to no longer reach it.

#include <QtTest>

#include "support/Patience.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"

#include <QTcpServer>

#include <memory>

namespace
{
    // A relayed request from another user, as the server connection records it.
    void RelayedRequest(const std::string& i_user, quint16 i_port, unsigned int i_token)
    {
        ItemPtr l_user = d.GetType("user")->GetItem(i_user);
        ItemPtr l_request = d.GetType("peer_connection_request")->NewItem();
        l_request.Connect(d.GetType("peer_connection_request_id")->GetItem(i_token));
        l_request.Connect(d.GetType("peer_connection_type")->GetItem("P"));
        l_request.Connect(l_user);
        PeerScene::SetAddress(i_user, i_port);
    }
}

class TestPeerShutdown : public QObject
{
    Q_OBJECT

private slots:
    void socketsAfterTheDestructorHasBegun()
    {
        QTemporaryDir l_logDir;
        SetLogFolder(l_logDir.path() + "/absent");
        auto lp_engine = std::make_unique<PeerScene::Engine>();
        const quint16 l_port = lp_engine->Start("alice");
        QVERIFY(l_port != 0);
        PeerScene::LogRecorder l_log;

        // One socket of every kind the messenger owns.
        RawPeer l_silent;
        QVERIFY(l_silent.Connect(l_port));
        RawPeer l_link;
        QVERIFY(l_link.Connect(l_port));
        l_link.Write(RawPeer::InitPeer("carol", "P"));
        QTcpServer l_listener;
        QVERIFY(l_listener.listen(QHostAddress::LocalHost, 0));
        int l_answers = 0;
        connect(&l_listener, &QTcpServer::newConnection, this, [&] { ++l_answers; });
        RelayedRequest("dave", l_listener.serverPort(), 7);
        QVERIFY(QTest::qWaitFor([&] { return l_answers == 1; }, kPatientWaitMs));
        PeerScene::SetAddress("erin", l_listener.serverPort());
        lp_engine->mp_messenger->ConnectToUser("erin", "P");
        QVERIFY(QTest::qWaitFor(
            [] { return PeerScene::DescribePeers() == "links=carol,dave,erin uninitialized=1 indirect=1/P/erin"; }, kPatientWaitMs));
        QCOMPARE(l_answers, 2);
        l_log.m_lines.clear();

        lp_engine->mp_messenger.reset();

        QCOMPARE(peerMessenger, nullptr);
        QVERIFY(g_peerMessengerDeleted);
        QCOMPARE(l_log.m_lines, QStringList{});
        // The tables are as they were: nothing was disposed of.
        QCOMPARE(PeerScene::DescribePeers(), QString("links=carol,dave,erin uninitialized=1 indirect=1/P/erin"));
        QVERIFY(l_silent.WaitForDisconnected());
        QVERIFY(l_link.WaitForDisconnected());

        // The graph events it subscribed to reach nobody now.
        RelayedRequest("frank", l_listener.serverPort(), 8);
        ItemPtr(d.GetType("user")->GetItem("erin")).Connect(d.GetType("user_port")->GetItem(1));
        QTest::qWait(20);
        QCOMPARE(l_answers, 2);
        QCOMPARE(l_log.m_lines, QStringList{});

        lp_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(TestPeerShutdown)
#include "tst_peershutdown.moc"
