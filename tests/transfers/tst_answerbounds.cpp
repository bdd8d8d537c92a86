// What strangers can make the client hold in answers: a real engine "alice" (peer
// messenger, shared-folders manager, transfer engine, server connection to the server
// double) answers share-list, folder, queue and offer requests on links whose other
// end never reads, and distributed searches from names it has no link to. The bounds
// are lowered so that a few megabytes show them; links that read, and searchers that
// answer, still get every answer whole.

#include <QtTest>

#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/SharesScene.h"
#include "support/StreamText.h"
#include "support/TransferScene.h"
#include "support/Wire.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <map>
#include <memory>
#include <vector>

using namespace StreamText;

namespace
{
    // Requests of a row whose answers are about as large as our share list.
    constexpr qint64 kShareListSized = -1;
    constexpr int kStalledLinks = 6;
    constexpr int kSocketBuffer = 4096;

    QList<WireFrame> FramesIn(const QByteArray& i_bytes)
    {
        QList<WireFrame> l_frames;
        FrameAssembler l_assembler;
        l_assembler.Append(i_bytes);
        WireFrame l_frame;
        while (l_assembler.Next(l_frame))
            l_frames << l_frame;
        return l_frames;
    }
}

using AnswerSend = std::function<void(PeerMessenger&, const std::string&)>;
Q_DECLARE_METATYPE(AnswerSend)

class TestAnswerBounds : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<TransferScene::Engine> mp_engine;
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    QString m_bigFolder;
    QDateTime m_now;
    quint32 m_syncId = 0;
    // Frames read on each of our sockets while a test counts them.
    std::map<QTcpSocket*, int> m_framesRead;

    PeerMessenger& M() { return *mp_engine->mp_engine->mp_messenger; }
    SharedFoldersManager& Shares() { return *mp_engine->mp_engine->mp_shares; }
    int Session() { return mp_double->SessionOfUser("alice"); }

    QByteArray BigFolderName() const { return QString(m_bigFolder).replace('/', '\\').toUtf8(); }

    qint64 ShareListFrame() { return Shares().GetSharedFilesMessage("reader").GetWriteIndex() + 4; }

    int LinesWith(const QString& i_text) const
    {
        int l_count = 0;
        for (const QString& l_line : mp_log->m_lines)
            l_count += l_line.contains(i_text) ? 1 : 0;
        return l_count;
    }

    // A link from i_user whose other end takes in nothing: the system buffers on
    // both sides are made small, so what it does not read stays with us.
    std::unique_ptr<QTcpSocket> StalledLink(const QByteArray& i_user)
    {
        auto lp_socket = std::make_unique<QTcpSocket>();
        lp_socket->setReadBufferSize(1);
        lp_socket->connectToHost(QHostAddress::LocalHost, mp_engine->m_port);
        if (!lp_socket->waitForConnected(kPatientWaitMs))
            return nullptr;
        lp_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSocketBuffer);
        lp_socket->write(RawPeer::InitPeer(i_user, "P"));
        if (!QTest::qWaitFor([&] { return !PeerScene::LinkOf(i_user).IsNull(); }, kPatientWaitMs))
            return nullptr;
        M().FindSocket(PeerScene::LinkOf(i_user))->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSocketBuffer);
        return lp_socket;
    }

    // Fills in what a row of requests_data() leaves to the engine (the folder request,
    // the share list's size) and lowers the bounds to the row's ceiling and a budget
    // of three of the larger of the ceiling and an answer; returns that budget.
    qint64 UseRow(QByteArray& io_request, qint64 i_ceiling, qint64& io_largestAnswer)
    {
        if (io_request.isEmpty())
            io_request = U32(36) + U32(1) + Str(BigFolderName());
        if (io_largestAnswer == kShareListSized)
            io_largestAnswer = ShareListFrame() + 1024;
        const qint64 l_budget = 3 * std::max(i_ceiling, io_largestAnswer);
        PeerMessengerProbe::SetAnswerBounds(M(), i_ceiling, l_budget, PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS,
                                            PeerMessenger::MAXIMUM_QUEUED_ANSWERS_PER_USER);
        return l_budget;
    }

    bool SyncServer() { return mp_double->Sync(Session(), ++m_syncId); }

private slots:
    void initTestCase()
    {
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<TransferScene::Engine>();
        m_now = QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0));
        PeerMessengerProbe::SetClock(M(), [this] { return m_now; });
        QVERIFY(mp_engine->m_port != 0);
        Shares().Init();
        QVERIFY(mp_engine->mp_engine->LogIn(*mp_double));

        // A folder whose list does not compress much, and one file searches find.
        m_bigFolder = QFileInfo(mp_engine->m_folder.path()).canonicalFilePath() + "/shared/big";
        QRandomGenerator l_random(47);
        for (int l_file = 0; l_file < 1500; ++l_file)
        {
            QByteArray l_name;
            for (int l_part = 0; l_part < 4; ++l_part)
                l_name += QByteArray::number(l_random.generate64(), 36);
            QVERIFY(SharesScene::WriteFile(m_bigFolder + "/" + l_name + ".dat"));
        }
        QVERIFY(SharesScene::WriteFile(m_bigFolder + "/../wanted/zzwanted.mp3", "x"));
        SharesScene::ShareFolder(QFileInfo(mp_engine->m_folder.path()).canonicalFilePath() + "/shared");
        QVERIFY(QTest::qWaitFor([] { return d.GetType("shared_file")->GetItemCount() == 1501; }, kPatientWaitMs));
    }

    void cleanupTestCase()
    {
        mp_log.reset();
        mp_engine.reset();
        mp_double.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void init()
    {
        // Each case begins its own bursts of log lines.
        m_now = m_now.addSecs(60);
        mp_log = std::make_unique<PeerScene::LogRecorder>();
        mp_double->ClearFrames();
    }

    void cleanup()
    {
        mp_log.reset();
        PeerMessengerProbe::SetMessageTap(M(), nullptr);
        PeerMessengerProbe::ResetAnswerBounds(M());
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        d.GetType("unsent_message")->GetItems().Remove();
        QVERIFY(QTest::qWaitFor([] { return d.GetType("peer_socket")->GetItemCount() == 0; }, kPatientWaitMs));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Each answer code, asked for again and again on links that never read.
    void requests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("perLink");
        QTest::addColumn<qint64>("ceiling");
        QTest::addColumn<quint32>("answer");
        QTest::addColumn<qint64>("largestAnswer");

        // Below one share list: a link with nothing unsent still takes it.
        QTest::newRow("4 share list") << U32(4) << 40 << qint64(16 * 1024) << 5u << kShareListSized;
        QTest::newRow("36 folder contents") << QByteArray() << 40 << qint64(16 * 1024) << 37u << kShareListSized;
        QTest::newRow("43 of a 128 KiB name") << U32(43) + Str(QByteArray(128 * 1024, 'n')) << 60 << qint64(256 * 1024) << 50u
                                             << qint64(128 * 1024 + 64);
        QTest::newRow("40 offer") << U32(40) + U32(1) + U32(7) + Str("x") + I64(1) << 4000 << qint64(1024) << 41u << qint64(64);
    }

    // A link that never reads holds at most its ceiling and one answer; many of them
    // together at most the budget, the link holding most going when it is full.
    void requests()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, perLink);
        QFETCH(qint64, ceiling);
        QFETCH(qint64, largestAnswer);
        const qint64 l_budget = UseRow(request, ceiling, largestAnswer);

        std::vector<std::unique_ptr<QTcpSocket>> l_strangers;
        QByteArray l_requests;
        for (int l_request = 0; l_request < perLink; ++l_request)
            l_requests += RawPeer::Frame(request);
        for (int l_link = 0; l_link < kStalledLinks; ++l_link)
        {
            l_strangers.push_back(StalledLink("stranger" + QByteArray::number(l_link)));
            QVERIFY(l_strangers.back());
        }
        m_framesRead.clear();
        // Set once every link is up: only requests are counted.
        PeerMessengerProbe::SetMessageTap(M(), [this](QTcpSocket* ip_socket, const char*, long) { ++m_framesRead[ip_socket]; });
        for (auto& lp_stranger : l_strangers)
            lp_stranger->write(l_requests);

        // Every request handled, or its link closed for the budget.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (int l_link = 0; l_link < kStalledLinks; ++l_link)
                         {
                             QTcpSocket* lp_ours = M().FindSocket(PeerScene::LinkOf("stranger" + QByteArray::number(l_link)));
                             if (lp_ours != nullptr && m_framesRead[lp_ours] < perLink)
                                 return false;
                         }
                         return true;
                     }, 4 * kPatientWaitMs),
                 "the requests were not all handled");

        qint64 l_total = 0;
        int l_live = 0;
        for (int l_link = 0; l_link < kStalledLinks; ++l_link)
        {
            ItemPtr l_item = PeerScene::LinkOf("stranger" + QByteArray::number(l_link));
            if (l_item.IsNull())
                continue;
            QTcpSocket* lp_ours = M().FindSocket(l_item);
            QVERIFY(lp_ours != nullptr);
            lp_ours->flush();
            ++l_live;
            QVERIFY2(lp_ours->bytesToWrite() <= ceiling + largestAnswer,
                     qPrintable(QString("link %1 holds %2 unsent bytes, ceiling %3, one answer at most %4")
                                    .arg(l_link)
                                    .arg(lp_ours->bytesToWrite())
                                    .arg(ceiling)
                                    .arg(largestAnswer)));
            l_total += lp_ours->bytesToWrite();
        }
        QVERIFY(l_live > 0);
        QVERIFY2(l_total <= l_budget, qPrintable(QString("%1 unsent bytes on the links, budget %2").arg(l_total).arg(l_budget)));
        QVERIFY(PeerMessengerProbe::GetUnsentAnswerBytesOnLinks(M()) <= l_budget);
        // One line a burst, however many were dropped.
        QVERIFY(LinesWith("logged once while such answers keep being dropped") <= 1);
        QVERIFY(LinesWith("at their budget of") <= 1);
        QCOMPARE(LinesWith("logged once while such answers keep being dropped") + LinesWith("at their budget of") > 0, true);
    }

    // A link that reads gets every answer, one at a time, whole; the share list is
    // larger than the lowered ceiling and still goes out.
    void readingLinkGetsEveryAnswer_data() { requests_data(); }

    void readingLinkGetsEveryAnswer()
    {
        QFETCH(QByteArray, request);
        QFETCH(qint64, ceiling);
        QFETCH(quint32, answer);
        QFETCH(qint64, largestAnswer);
        UseRow(request, ceiling, largestAnswer);
        auto lp_reader = RawPeer::Link(mp_engine->m_port, "reader", [] { return !PeerScene::LinkOf("reader").IsNull(); });
        QVERIFY(lp_reader);
        for (int l_round = 1; l_round <= 3; ++l_round)
        {
            lp_reader->Write(RawPeer::Frame(request));
            QVERIFY2(QTest::qWaitFor([&] { return FramesIn(lp_reader->Received()).size() == l_round; }, kPatientWaitMs),
                     qPrintable(QString("answer %1 did not come").arg(l_round)));
            const WireFrame l_frame = FramesIn(lp_reader->Received()).back();
            QCOMPARE(l_frame.code, answer);
            if (answer == 5)
            {
                MemStream l_fresh = Shares().GetSharedFilesMessage("reader");
                QCOMPARE(l_frame.body, QByteArray(l_fresh.GetBuffer(), qsizetype(l_fresh.GetWriteIndex())));
            }
        }
        QCOMPARE(LinesWith("dropped"), 0);
    }

    // Searches from names we have no link to: one name many times, then many names.
    void searchesFromNewNames()
    {
        const qint64 l_reply = 400;
        PeerMessengerProbe::SetAnswerBounds(M(), PeerMessenger::MAXIMUM_LINK_ANSWER_BACKLOG, 20 * l_reply,
                                            PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS, PeerMessenger::MAXIMUM_QUEUED_ANSWERS_PER_USER);
        // Its address takes no connection, and the server never answers for it.
        PeerScene::SetAddress("ghost", PeerScene::ClosedPort());
        for (quint32 l_search = 1; l_search <= 1000; ++l_search)
            Shares().ProcessSearch("ghost", l_search, "zzwanted");
        QVERIFY(SyncServer());
        ItemPtr l_ghost = d.GetType("user")->GetItem("ghost");
        QVERIFY2(l_ghost.GetItems("unsent_message").size() <= PeerMessenger::MAXIMUM_QUEUED_ANSWERS_PER_USER,
                 qPrintable(QString("%1 answers queued for one name").arg(l_ghost.GetItems("unsent_message").size())));
        QVERIFY(int(mp_double->FramesWithCode(18).size()) <= 1);

        for (quint32 l_name = 0; l_name < 1000; ++l_name)
            Shares().ProcessSearch("newname" + std::to_string(l_name), 1, "zzwanted");
        QVERIFY(SyncServer());
        QVERIFY2(PeerMessengerProbe::GetAnswerAttemptCount(M()) <= PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS,
                 qPrintable(QString("%1 attempts for answers").arg(PeerMessengerProbe::GetAnswerAttemptCount(M()))));
        QVERIFY2(int(mp_double->FramesWithCode(18).size()) <= int(PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS),
                 qPrintable(QString("%1 relayed requests sent").arg(mp_double->FramesWithCode(18).size())));
        QVERIFY(int(mp_double->FramesWithCode(3).size()) <= int(PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS));
        QVERIFY2(PeerMessengerProbe::GetQueuedAnswerBytes(M()) <= 20 * l_reply,
                 qPrintable(QString("%1 answer bytes queued").arg(PeerMessengerProbe::GetQueuedAnswerBytes(M()))));
        QVERIFY(LinesWith("logged once while answers keep being dropped") == 1);

        // A searcher with a link is answered all the same.
        auto lp_linked = RawPeer::Link(mp_engine->m_port, "linked", [] { return !PeerScene::LinkOf("linked").IsNull(); });
        QVERIFY(lp_linked);
        Shares().ProcessSearch("linked", 5, "zzwanted");
        QVERIFY(QTest::qWaitFor([&] { return FramesIn(lp_linked->Received()).size() == 1; }, kPatientWaitMs));
        QCOMPARE(FramesIn(lp_linked->Received()).front().code, 9u);

        // Refused by the server, every attempt goes, and its answers with it.
        for (const WireFrame& l_frame : mp_double->FramesWithCode(18))
            QVERIFY(mp_double->Send(Session(), 1001, U32(l_frame.Reader().UInt32())));
        QVERIFY(SyncServer());
        QCOMPARE(PeerMessengerProbe::GetAnswerAttemptCount(M()), std::size_t(0));
        QCOMPARE(PeerMessengerProbe::GetQueuedAnswerBytes(M()), qint64(0));

        // A searcher we can reach gets its reply over the link we open.
        RawPeer l_honest;
        const quint16 l_port = l_honest.Listen();
        QVERIFY(l_port != 0);
        PeerScene::SetAddress("honest", l_port);
        Shares().ProcessSearch("honest", 6, "zzwanted");
        QVERIFY(l_honest.WaitForAccepted());
        QVERIFY(QTest::qWaitFor([&] { return FramesIn(l_honest.Received()).size() == 2; }, kPatientWaitMs));
        QCOMPARE(FramesIn(l_honest.Received()).back().code, 9u);
    }

    // With every attempt for answers taken, the user's own messages still start
    // theirs; answers to one more stranger do not.
    void ownMessagesAreNeverRefused_data()
    {
        QTest::addColumn<AnswerSend>("send");
        QTest::addColumn<bool>("attempted");
        using Send = AnswerSend;
        QTest::newRow("4 browse") << Send([](PeerMessenger& m, const std::string& u) { m.GetUserSharedFiles(u); }) << true;
        QTest::newRow("43 queue a download") << Send([](PeerMessenger& m, const std::string& u) { m.QueueDownload(u, "a\\b"); }) << true;
        QTest::newRow("40 offer an upload") << Send([](PeerMessenger& m, const std::string& u) { m.RequestUpload(u, "a\\b", 1); }) << true;
        QTest::newRow("41 accept an offer for our download")
            << Send([](PeerMessenger& m, const std::string& u) { m.AcceptTransferRequest(u, 3, false, 0); }) << true;
        QTest::newRow("41 refuse an offer")
            << Send([](PeerMessenger& m, const std::string& u) { m.DenyTransferRequest(u, 3, "Cancelled"); }) << false;
        QTest::newRow("50 refuse a queue request")
            << Send([](PeerMessenger& m, const std::string& u) { m.DenyUpload(u, "a\\b", "File not shared."); }) << false;
    }

    void ownMessagesAreNeverRefused()
    {
        QFETCH(AnswerSend, send);
        QFETCH(bool, attempted);
        PeerMessengerProbe::SetAnswerBounds(M(), PeerMessenger::MAXIMUM_LINK_ANSWER_BACKLOG, PeerMessenger::MAXIMUM_UNSENT_ANSWERS,
                                            2, PeerMessenger::MAXIMUM_QUEUED_ANSWERS_PER_USER);
        Shares().ProcessSearch("first", 1, "zzwanted");
        Shares().ProcessSearch("second", 1, "zzwanted");
        QCOMPARE(PeerMessengerProbe::GetAnswerAttemptCount(M()), std::size_t(2));
        QVERIFY(SyncServer());
        mp_double->ClearFrames();

        send(M(), "friend");
        QVERIFY(SyncServer());
        ItemPtr l_friend = d.GetType("user")->GetItem("friend");
        QCOMPARE(!l_friend.GetItems("connect_to_peer_request").empty(), attempted);
        QCOMPARE(int(mp_double->FramesWithCode(18).size()), attempted ? 1 : 0);
        QCOMPARE(l_friend.GetItems("unsent_message").size(), attempted ? std::size_t(1) : std::size_t(0));

        // An own message makes an attempt for answers the user's.
        if (attempted)
        {
            send(M(), "first");
            QCOMPARE(PeerMessengerProbe::GetAnswerAttemptCount(M()), std::size_t(1));
        }
    }
};

QTEST_GUILESS_MAIN(TestAnswerBounds)
#include "tst_answerbounds.moc"
