// What strangers can make the client hold in answers: a real engine "alice" (peer
// messenger, shared-folders manager, transfer engine, server connection to the server
// double) answers share-list, folder, queue and offer requests on links whose other
// end never reads, and distributed searches from names it has no link to, also while
// peer sockets are at their ceiling. The bounds are lowered so that a few megabytes
// show them; links that read, and searchers that answer, still get every answer
// whole.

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

#include "platform/HeldDescriptors.h"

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

    // The bytes end with the end of a frame.
    bool WholeFrames(const QByteArray& i_bytes)
    {
        FrameAssembler l_assembler;
        l_assembler.Append(i_bytes);
        WireFrame l_frame;
        while (l_assembler.Next(l_frame))
        {
        }
        return l_assembler.Pending() == 0;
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
    // both sides are made small, so what it does not read stays with us. The
    // receiving side's is made small before it connects: the window it offers is
    // settled then, and on loopback one first window holds a whole share list.
    std::unique_ptr<QTcpSocket> StalledLink(const QByteArray& i_user)
    {
        auto lp_socket = std::make_unique<QTcpSocket>();
        lp_socket->setReadBufferSize(1);
        if (!lp_socket->bind(QHostAddress::LocalHost))
            return nullptr;
        lp_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSocketBuffer);
        lp_socket->connectToHost(QHostAddress::LocalHost, mp_engine->m_port);
        if (!lp_socket->waitForConnected(kPatientWaitMs))
            return nullptr;
        lp_socket->write(RawPeer::InitPeer(i_user, "P"));
        if (!QTest::qWaitFor([&] { return !PeerScene::LinkOf(i_user).IsNull(); }, kPatientWaitMs))
            return nullptr;
        M().FindSocket(PeerScene::LinkOf(i_user))->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSocketBuffer);
        return lp_socket;
    }

    // Fills in what a row leaves to the engine: the folder request, the share list's
    // size.
    void FillRow(QByteArray& io_request, qint64& io_largestAnswer)
    {
        if (io_request.isEmpty())
            io_request = U32(36) + U32(1) + Str(BigFolderName());
        if (io_largestAnswer == kShareListSized)
            io_largestAnswer = ShareListFrame() + 1024;
    }

    // Fills in a row of requests_data() and lowers the bounds to the row's ceiling
    // and a budget of three of the larger of the ceiling and an answer; returns that
    // budget.
    qint64 UseRow(QByteArray& io_request, qint64 i_ceiling, qint64& io_largestAnswer)
    {
        FillRow(io_request, io_largestAnswer);
        const qint64 l_budget = 3 * std::max(i_ceiling, io_largestAnswer);
        PeerMessengerProbe::SetAnswerBounds(M(), i_ceiling, l_budget, PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS,
                                            PeerMessenger::MAXIMUM_QUEUED_ANSWERS_PER_USER);
        return l_budget;
    }

    bool SyncServer() { return mp_double->Sync(Session(), ++m_syncId); }

    // A link held open by a peer, and the socket ceiling lowered to what is held
    // now, once no closing socket can still give its descriptor back; null when the
    // link does not come up.
    std::unique_ptr<RawPeer> HoldSocketsAtCeiling()
    {
        auto lp_holder = RawPeer::Link(mp_engine->m_port, "holder", [] { return !PeerScene::LinkOf("holder").IsNull(); });
        if (!lp_holder || !QTest::qWaitFor([this] { return PeerMessengerProbe::GetClosingCount(M()) == 0; }, kPatientWaitMs))
            return nullptr;
        PeerMessengerProbe::SetSocketCeiling(M(), platform::HeldDescriptors::Count());
        return lp_holder;
    }

    static QByteArray StrangerName(int i_link) { return "stranger" + QByteArray::number(i_link); }

    // i_times frames of the request, to be written at once.
    static QByteArray Frames(const QByteArray& i_request, int i_times)
    {
        QByteArray l_frames;
        for (int l_request = 0; l_request < i_times; ++l_request)
            l_frames += RawPeer::Frame(i_request);
        return l_frames;
    }

    // From now on m_framesRead counts the frames read on each link.
    void CountFramesRead()
    {
        m_framesRead.clear();
        PeerMessengerProbe::SetMessageTap(M(), [this](QTcpSocket* ip_socket, const char*, long) { ++m_framesRead[ip_socket]; });
    }

    // Opens kStalledLinks links that never read and writes i_perLink copies of the
    // request on each of them at once; true when every request has been handled, or
    // its link closed.
    bool Flood(const QByteArray& i_request, int i_perLink, std::vector<std::unique_ptr<QTcpSocket>>& o_strangers)
    {
        const QByteArray l_requests = Frames(i_request, i_perLink);
        for (int l_link = 0; l_link < kStalledLinks; ++l_link)
        {
            o_strangers.push_back(StalledLink(StrangerName(l_link)));
            if (!o_strangers.back())
                return false;
        }
        // Once every link is up: only requests are counted.
        CountFramesRead();
        for (auto& lp_stranger : o_strangers)
            lp_stranger->write(l_requests);
        return QTest::qWaitFor(
            [&] {
                for (int l_link = 0; l_link < kStalledLinks; ++l_link)
                {
                    QTcpSocket* lp_ours = M().FindSocket(PeerScene::LinkOf(StrangerName(l_link)));
                    if (lp_ours != nullptr && m_framesRead[lp_ours] < i_perLink)
                        return false;
                }
                return true;
            },
            4 * kPatientWaitMs);
    }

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
        PeerMessengerProbe::SetSocketCeiling(M(), -1);
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        d.GetType("unsent_message")->GetItems().Remove();
        QVERIFY(QTest::qWaitFor([] { return d.GetType("peer_socket")->GetItemCount() == 0; }, kPatientWaitMs));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Each answer code, asked for again and again on links that never read; without
    // i_repeatedWait, only those whose repeats are answered while the last answer is
    // unsent (a repeated share-list or folder request waits for its answer to go).
    static void AnswerRows(bool i_repeatedWait)
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("perLink");
        QTest::addColumn<qint64>("ceiling");
        QTest::addColumn<quint32>("answer");
        QTest::addColumn<qint64>("largestAnswer");

        // Below one share list: a link with nothing unsent still takes it.
        if (i_repeatedWait)
        {
            QTest::newRow("4 share list") << U32(4) << 40 << qint64(16 * 1024) << 5u << kShareListSized;
            QTest::newRow("36 folder contents") << QByteArray() << 40 << qint64(16 * 1024) << 37u << kShareListSized;
        }
        QTest::newRow("43 of a 128 KiB name") << U32(43) + Str(QByteArray(128 * 1024, 'n')) << 60 << qint64(256 * 1024) << 50u
                                             << qint64(128 * 1024 + 64);
        QTest::newRow("40 offer") << U32(40) + U32(1) + U32(7) + Str("x") + I64(1) << 4000 << qint64(1024) << 41u << qint64(64);
    }

    void requests_data() { AnswerRows(true); }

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
        QVERIFY2(Flood(request, perLink, l_strangers), "the links did not open, or the requests were not all handled");

        qint64 l_total = 0;
        int l_live = 0;
        for (int l_link = 0; l_link < kStalledLinks; ++l_link)
        {
            ItemPtr l_item = PeerScene::LinkOf(StrangerName(l_link));
            if (l_item.IsNull())
                continue;
            QTcpSocket* lp_ours = M().FindSocket(l_item);
            QVERIFY(lp_ours != nullptr);
            lp_ours->flush();
            ++l_live;
            const QString l_over = OverCeiling(*lp_ours, l_link, ceiling, largestAnswer);
            QVERIFY2(l_over.isEmpty(), qPrintable(l_over));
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

    // What a link holds unsent past its ceiling and one answer, said for a failure;
    // empty when it holds no more.
    static QString OverCeiling(QTcpSocket& i_link, int i_index, qint64 i_ceiling, qint64 i_largestAnswer)
    {
        if (i_link.bytesToWrite() <= i_ceiling + i_largestAnswer)
            return QString();
        return QString("link %1 holds %2 unsent bytes, ceiling %3, one answer at most %4")
            .arg(i_index)
            .arg(i_link.bytesToWrite())
            .arg(i_ceiling)
            .arg(i_largestAnswer);
    }

    // The ceiling of one link, with a budget that every request's answer together
    // would not reach: only the ceiling holds a link back, and no link is closed.
    void linkCeiling_data() { AnswerRows(false); }

    void linkCeiling()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, perLink);
        QFETCH(qint64, ceiling);
        QFETCH(qint64, largestAnswer);
        FillRow(request, largestAnswer);
        const qint64 l_budget = 2 * kStalledLinks * perLink * largestAnswer;
        PeerMessengerProbe::SetAnswerBounds(M(), ceiling, l_budget, PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS,
                                            PeerMessenger::MAXIMUM_QUEUED_ANSWERS_PER_USER);
        std::vector<std::unique_ptr<QTcpSocket>> l_strangers;
        QVERIFY2(Flood(request, perLink, l_strangers), "the links did not open, or the requests were not all handled");

        for (int l_link = 0; l_link < kStalledLinks; ++l_link)
        {
            QTcpSocket* lp_ours = M().FindSocket(PeerScene::LinkOf(StrangerName(l_link)));
            QVERIFY2(lp_ours != nullptr, qPrintable(QString("link %1 was closed").arg(l_link)));
            lp_ours->flush();
            const QString l_over = OverCeiling(*lp_ours, l_link, ceiling, largestAnswer);
            QVERIFY2(l_over.isEmpty(), qPrintable(l_over));
        }
        QCOMPARE(LinesWith("at their budget of"), 0);
        QCOMPARE(LinesWith("logged once while such answers keep being dropped"), 1);
    }

    // A share list or a folder's files asked for again and again on a link that
    // reads nothing, under a ceiling of many answers: while the first answer is
    // unsent nothing more is built or held for the repeats.
    void repeatsWaitForTheirAnswer_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<quint32>("answer");
        // Those the shares manager is asked to answer by signal.
        QTest::addColumn<int>("folderRequests");
        QTest::newRow("4 share list") << U32(4) << 5u << 0;
        QTest::newRow("36 folder contents") << QByteArray() << 37u << 1;
    }

    void repeatsWaitForTheirAnswer()
    {
        QFETCH(QByteArray, request);
        QFETCH(quint32, answer);
        QFETCH(int, folderRequests);
        qint64 l_answer = kShareListSized;
        FillRow(request, l_answer);
        const int l_repeats = 30;
        const qint64 l_ceiling = 16 * l_answer;
        PeerMessengerProbe::SetAnswerBounds(M(), l_ceiling, 4 * l_ceiling, PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS,
                                            PeerMessenger::MAXIMUM_QUEUED_ANSWERS_PER_USER);
        int l_reachedShares = 0;
        QObject l_context;
        connect(&M(), &PeerMessenger::SharedFilesInFolderRequested, &l_context, [&] { ++l_reachedShares; });

        auto lp_stranger = StalledLink("repeater");
        QVERIFY(lp_stranger);
        QTcpSocket* lp_ours = M().FindSocket(PeerScene::LinkOf("repeater"));
        CountFramesRead();
        lp_stranger->write(Frames(request, l_repeats));
        QVERIFY2(QTest::qWaitFor([&] { return m_framesRead[lp_ours] == l_repeats; }, 4 * kPatientWaitMs),
                 qPrintable(QString("%1 of %2 requests handled").arg(m_framesRead[lp_ours]).arg(l_repeats)));

        QCOMPARE(M().FindSocket(PeerScene::LinkOf("repeater")), lp_ours);
        QCOMPARE(l_reachedShares, folderRequests);
        lp_ours->flush();
        QVERIFY2(lp_ours->bytesToWrite() > 0, "the answer went out whole: no repeat came while it was unsent");
        QVERIFY2(lp_ours->bytesToWrite() <= l_answer,
                 qPrintable(QString("the link holds %1 unsent bytes, one answer is at most %2")
                                .arg(lp_ours->bytesToWrite())
                                .arg(l_answer)));
        QCOMPARE(LinesWith("logged once while such answers keep being dropped"), 1);

        // Read at last, the link carried one answer.
        lp_stranger->setReadBufferSize(0);
        QByteArray l_received;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         l_received += lp_stranger->readAll();
                         lp_ours->flush();
                         return lp_ours->bytesToWrite() == 0 && !l_received.isEmpty() && WholeFrames(l_received);
                     },
                     4 * kPatientWaitMs),
                 "the answers did not come out");
        QCOMPARE(FramesIn(l_received).size(), qsizetype(1));
        QCOMPARE(FramesIn(l_received).front().code, answer);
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

    // With peer sockets at their ceiling, an answer for a user without a link makes
    // no attempt: nothing goes to the server for it, neither a relayed request nor an
    // address look-up, and nothing is queued. The user's own messages still start
    // theirs.
    void noAnswerAttemptAtCeiling_data()
    {
        QTest::addColumn<AnswerSend>("send");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<bool>("addressKnown");
        QTest::addColumn<bool>("attempted");
        using Send = AnswerSend;
        const Send l_search = [this](PeerMessenger&, const std::string& u) { Shares().ProcessSearch(u, 1, "zzwanted"); };
        const Send l_denyQueue = [](PeerMessenger& m, const std::string& u) { m.DenyUpload(u, "a\\b", "File not shared."); };
        const Send l_denyOffer = [](PeerMessenger& m, const std::string& u) { m.DenyTransferRequest(u, 3, "Cancelled"); };
        QTest::newRow("9 search reply, address unknown") << l_search << QByteArray("searcher1") << false << false;
        QTest::newRow("9 search reply, address known") << l_search << QByteArray("searcher2") << true << false;
        QTest::newRow("50 refused queue request") << l_denyQueue << QByteArray("queuer") << false << false;
        QTest::newRow("41 refused offer") << l_denyOffer << QByteArray("offerer") << true << false;
        QTest::newRow("4 own browse") << Send([](PeerMessenger& m, const std::string& u) { m.GetUserSharedFiles(u); })
                                      << QByteArray("browsed") << false << true;
        QTest::newRow("43 own queue request") << Send([](PeerMessenger& m, const std::string& u) { m.QueueDownload(u, "a\\b"); })
                                              << QByteArray("uploader") << true << true;
    }

    void noAnswerAttemptAtCeiling()
    {
        QFETCH(AnswerSend, send);
        QFETCH(QByteArray, user);
        QFETCH(bool, addressKnown);
        QFETCH(bool, attempted);
        const std::string l_name = user.toStdString();
        if (addressKnown)
            PeerScene::SetAddress(l_name, PeerScene::ClosedPort());
        auto lp_holder = HoldSocketsAtCeiling();
        QVERIFY(lp_holder);

        send(M(), l_name);
        ItemPtr l_user = d.GetType("user")->GetItem(l_name);
        // Looked at before a refused connection can end the attempt.
        const bool l_attempt = !l_user.GetItems("connect_to_peer_request").empty();
        const std::size_t l_queued = l_user.GetItems("unsent_message").size();
        QVERIFY(SyncServer());
        QCOMPARE(int(mp_double->FramesWithCode(18).size()), attempted ? 1 : 0);
        QCOMPARE(int(mp_double->FramesWithCode(3).size()), attempted && !addressKnown ? 1 : 0);
        QCOMPARE(l_attempt, attempted);
        QCOMPARE(l_queued, attempted ? std::size_t(1) : std::size_t(0));
        QCOMPARE(PeerMessengerProbe::GetAnswerAttemptCount(M()), std::size_t(0));
        if (!attempted)
            QCOMPARE(LinesWith("without a link dropped: peer sockets are at their ceiling of"), 1);
    }

    // An answer queued for a user whose address is still being asked for, under the
    // ceiling; sockets reach the ceiling before the address comes: no socket is
    // opened for the answers, and they go.
    void addressAfterCeiling_data()
    {
        QTest::addColumn<AnswerSend>("send");
        QTest::addColumn<QByteArray>("user");
        using Send = AnswerSend;
        QTest::newRow("9 search reply") << Send([this](PeerMessenger&, const std::string& u) { Shares().ProcessSearch(u, 1, "zzwanted"); })
                                        << QByteArray("latesearcher");
        QTest::newRow("50 refused queue request")
            << Send([](PeerMessenger& m, const std::string& u) { m.DenyUpload(u, "a\\b", "File not shared."); }) << QByteArray("latequeuer");
        QTest::newRow("41 refused offer")
            << Send([](PeerMessenger& m, const std::string& u) { m.DenyTransferRequest(u, 3, "Cancelled"); }) << QByteArray("lateofferer");
    }

    void addressAfterCeiling()
    {
        QFETCH(AnswerSend, send);
        QFETCH(QByteArray, user);
        const std::string l_name = user.toStdString();
        send(M(), l_name);
        QVERIFY(SyncServer());
        ItemPtr l_user = d.GetType("user")->GetItem(l_name);
        QCOMPARE(int(mp_double->FramesWithCode(3).size()), 1);
        QCOMPARE(l_user.GetItems("unsent_message").size(), std::size_t(1));
        QCOMPARE(PeerMessengerProbe::GetAnswerAttemptCount(M()), std::size_t(1));

        // Where the user would be reached, were a connection made.
        RawPeer l_userEnd;
        const quint16 l_port = l_userEnd.Listen();
        QVERIFY(l_port != 0);
        auto lp_holder = HoldSocketsAtCeiling();
        QVERIFY(lp_holder);
        const int l_held = platform::HeldDescriptors::Count();
        QVERIFY(mp_double->Send(Session(), 3, Str(user) + U32(0x7F000001) + I32(qint32(l_port))));
        QVERIFY(SyncServer());

        QVERIFY(l_user.IsConnected("user_address"));
        QCOMPARE(d.GetType("connect_to_peer_request_socket")->GetItemCount(), std::size_t(0));
        QCOMPARE(platform::HeldDescriptors::Count(), l_held);
        QVERIFY(l_user.GetItems("connect_to_peer_request").empty());
        QVERIFY(d.GetType("indirect_connect_to_peer_request")->GetItems().empty());
        QCOMPARE(l_user.GetItems("unsent_message").size(), std::size_t(0));
        QCOMPARE(PeerMessengerProbe::GetAnswerAttemptCount(M()), std::size_t(0));
        QCOMPARE(PeerMessengerProbe::GetQueuedAnswerBytes(M()), qint64(0));
        QCOMPARE(LinesWith("made only to answer dropped with its answers: peer sockets are at their ceiling"), 1);
    }
};

QTEST_GUILESS_MAIN(TestAnswerBounds)
#include "tst_answerbounds.moc"
