// The peer messenger of this process against hand-written peers over loopback: the
// framed read loop, the first message of an accepted connection and the hand-overs
// it leads to, hostile frame lengths, the disposal of every kind of socket, the two
// first messages byte for byte, the answer to another user's relayed request, and
// where the messenger listens.

#include <QtTest>
#include <QScopeGuard>

#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace
{
    using Bytes = QList<QByteArray>;

    // Short name for RawPeer::UInt32, used below to build four-byte lengths, codes and tokens by
    // hand.
    QByteArray U32(quint32 i_value)
    {
        return RawPeer::UInt32(i_value);
    }

    // A coded message body: the code, then the payload.
    QByteArray Coded(quint32 i_code, const QByteArray& i_payload = {})
    {
        // Coded(46, RawPeer::String("hello")) is the code's four bytes followed by the encoded
        // string; with no payload the body is the code alone, as the read loop hands over a code
        // nobody reads.
        return U32(i_code) + i_payload;
    }

    constexpr quint32 kLoopback = 0x7F000001;

    // One body the message tap saw, with the socket it came on.
    struct Frame
    {
        // A QPointer, so a socket the messenger has deleted reads as null here instead of
        // dangling.
        QPointer<QTcpSocket> mp_socket;
        QByteArray m_body;
        // Copied from m_arrivals when the tap runs; readLoop compares it across frames to tell
        // whether frames were handled in the same arrival.
        int m_arrival = 0; // how many arrivals the socket had seen when it was handled
    };
}

// Declared ahead so that DisposalAct can name the test class before its definition.
class TestPeerLinks;

using DisposalAct = std::function<void(TestPeerLinks&, RawPeer&)>;
// Lets a std::function be a QTest data column, which disposal_data uses to give each row its own
// steps.
Q_DECLARE_METATYPE(DisposalAct)

class TestPeerLinks : public QObject
{
    Q_OBJECT

private:
    // The server the engine logs into as alice; tests make it send frames to the engine and wait
    // for the frames it receives.
    std::unique_ptr<ServerDouble> mp_double;
    // Owns the messenger under test; cleanupTestCase resets it before the server double it is
    // logged into.
    std::unique_ptr<PeerScene::Engine> mp_engine;
    // Made anew for each row in init, so m_lines holds only that row's log lines.
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    // SetLogFolder gets a folder inside this one that the test never creates.
    QTemporaryDir m_logDir;
    // Where the messenger listens for the whole run; listeningPort moves it and then puts it back
    // here.
    quint16 m_port = 0;

    // What the messenger handed over and what the test did with it.
    QList<Frame> m_frames;
    // Records what the messenger hands to other owners: signal names, the bytes left in the
    // socket, and the sockets. handOverWithoutTaker removes it for its rows and rebuilds it
    // afterwards.
    std::unique_ptr<PeerScene::HandOvers> mp_handOvers;
    // Arrivals on the socket of the current connection, counted after the read loop.
    QPointer<QTcpSocket> mp_current;
    // Starts at 1 for the arrival that carried the first frame, and is compared with each Frame's
    // m_arrival.
    int m_arrivals = 0;

    PeerMessenger& M() { return *mp_engine->mp_messenger; }
    // The server double's session for alice, the address for frames meant for the engine.
    int Session() { return mp_double->SessionOfUser("alice"); }

    // The first frame of a new connection tells which socket is ours; from then on
    // its arrivals are counted.
    void Watch(QTcpSocket* ip_socket)
    {
        // Only a new socket resets the count. Calling connect again for the same socket would
        // count each arrival twice.
        if (mp_current == ip_socket)
            return;
        mp_current = ip_socket;
        m_arrivals = 1;
        // The slot stays connected after another socket becomes current; the check against
        // mp_current keeps old sockets from adding to the new count.
        connect(ip_socket, &QTcpSocket::readyRead, this, [this, ip_socket] {
            if (mp_current == ip_socket)
                ++m_arrivals;
        });
    }

    // Writes the pieces one arrival at a time: each waits until the messenger's
    // socket has seen it or the link has gone.
    void WritePieces(RawPeer& io_peer, const Bytes& i_pieces, QList<int>* op_handled = nullptr,
                     QList<qint64>* op_pending = nullptr)
    {
        for (const QByteArray& l_piece : i_pieces)
        {
            // Counts taken before the write, so the wait below can see what this piece changed.
            const int l_before = m_arrivals;
            const qsizetype l_framesBefore = m_frames.size();
            const qsizetype l_signalsBefore = mp_handOvers->m_signals.size();
            // Before the first frame no socket is known and arrivals cannot be counted, so the
            // wait is for a frame the tap has seen instead.
            const bool l_known = !mp_current.isNull();
            io_peer.Write(l_piece);
            if (l_known)
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        // Done when the socket saw another arrival, a hand-over fired (the socket
                        // is no longer the messenger's to read), the socket was deleted, or the
                        // peer's side closed. Any one of these means the piece was dealt with.
                        return m_arrivals > l_before || mp_handOvers->m_signals.size() > l_signalsBefore || mp_current.isNull()
                               || !io_peer.IsConnected();
                    }, kPatientWaitMs));
            else
                QVERIFY(QTest::qWaitFor([&] { return m_frames.size() > l_framesBefore || !io_peer.IsConnected(); }, kPatientWaitMs));
            // Frames handled so far, counted after this piece; readLoop compares the list with its
            // handled column.
            if (op_handled)
                *op_handled << int(m_frames.size());
            // Bytes the messenger left unread in its socket after this piece; -1 once the socket
            // is gone.
            if (op_pending)
                *op_pending << (mp_current.isNull() ? qint64(-1) : mp_current->bytesAvailable());
        }
    }

    // True once all three socket tables are empty; false if they are not empty within
    // kPatientWaitMs.
    bool WaitForNoSockets()
    {
        return QTest::qWaitFor(
            [] {
                return d.GetType("peer_socket")->GetItemCount() == 0 && d.GetType("uninitialized_socket")->GetItemCount() == 0
                       && d.GetType("peer_connection_request_socket")->GetItemCount() == 0;
            }, kPatientWaitMs);
    }

private slots:
    void initTestCase()
    {
        // Log files would go to a folder that does not exist; the lines are checked through
        // LogRecorder instead.
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        // The server double exists and is exported before the engine starts, so LogIn below has a
        // server to reach.
        mp_engine = std::make_unique<PeerScene::Engine>();
        m_port = mp_engine->Start("alice");
        QVERIFY(m_port != 0);
        QVERIFY(mp_engine->LogIn(*mp_double));

        // Runs for each body the messenger handles. Watch comes first, so the Frame records the
        // arrival count that includes the current arrival.
        PeerMessengerProbe::SetMessageTap(M(), [this](QTcpSocket* ip_socket, const char* ip_body, long i_length) {
            Watch(ip_socket);
            m_frames << Frame{ip_socket, QByteArray(ip_body, qsizetype(i_length)), m_arrivals};
        });
        // Made after the engine, since it attaches to the messenger.
        mp_handOvers = std::make_unique<PeerScene::HandOvers>(M());
    }

    void cleanupTestCase()
    {
        // Log recorder, engine, then server double, the reverse of the order they were made;
        // posted deletions then run while the application still exists.
        mp_log.reset();
        mp_engine.reset();
        mp_double.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void init()
    {
        // All per-row state is reset, and mp_current with it, so the first frame of the next
        // connection starts a new count.
        m_frames.clear();
        mp_handOvers->m_signals.clear();
        mp_handOvers->m_bytes.clear();
        mp_current.clear();
        m_arrivals = 0;
        mp_log = std::make_unique<PeerScene::LogRecorder>();
    }

    void cleanup()
    {
        // Sockets handed over in the row are deleted first, so the wait below can find every table
        // empty.
        mp_handOvers->DeleteSockets();
        QVERIFY(WaitForNoSockets());
        // Attempts a row left behind.
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        d.GetType("connect_to_peer_request_socket")->GetItems().Remove();
        // Runs deleteLater calls made during the row before the next row starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The recorder goes last, so lines logged while the row was being cleaned up do not land
        // in the next row.
        mp_log.reset();
    }

    // Frames in pieces on a messaging link: each piece arrives on its own; the
    // columns say how many frames had been handled and how many bytes were left in
    // the socket after each piece.
    void readLoop_data()
    {
        QTest::addColumn<Bytes>("pieces");
        QTest::addColumn<Bytes>("bodies");
        QTest::addColumn<QList<int>>("handled");
        QTest::addColumn<QList<qint64>>("pending");
        QTest::addColumn<long>("bufferSize");

        // Code 46 is read to its end; a code nobody reads reaches the handler as the
        // code alone, the rest thrown away as it comes.
        const QByteArray l_failed = Coded(46, RawPeer::String("hello"));
        // The frame is four length bytes followed by l_failed. The loop makes one piece per byte,
        // so the length alone takes four arrivals.
        const QByteArray l_say = RawPeer::Frame(l_failed);
        Bytes l_bytes;
        QList<int> l_handled;
        QList<qint64> l_pending;
        for (qsizetype l_index = 0; l_index < l_say.size(); ++l_index)
        {
            l_bytes << l_say.mid(l_index, 1);
            // Only the last byte completes the frame, so handled reads 0 up to the last piece and
            // 1 on it.
            l_handled << (l_index + 1 == l_say.size() ? 1 : 0);
            // A partial length stays in the socket; body bytes are taken as they come.
            l_pending << (l_index < 3 ? l_index + 1 : 0);
        }
        // Pending reads 1, 2, 3 after the first three bytes. The fourth byte completes the length,
        // which is then taken, and every byte after it is read at once, so the rest of the column
        // is 0. The buffer stays at 256 because no body here needs more.
        QTest::newRow("one byte per arrival") << l_bytes << Bytes{l_failed} << l_handled << l_pending << 256L;

        // The first two length bytes wait in the socket (pending 2, nothing handled); the rest
        // completes the frame.
        QTest::newRow("length as 2 + 2") << Bytes{l_say.left(2), l_say.mid(2)} << Bytes{l_failed} << QList<int>{0, 1}
                                         << QList<qint64>{2, 0} << 256L;

        // Three frames in one write. The code-7 frame's "ccc" is thrown away, so the handler sees
        // Coded(7) alone, and all three are handled in one arrival.
        const QByteArray l_three = RawPeer::Frame(l_failed) + RawPeer::Frame(Coded(52)) + RawPeer::Frame(Coded(7, "ccc"));
        QTest::newRow("three frames in one write") << Bytes{l_three} << Bytes{l_failed, Coded(52), Coded(7)}
                                                   << QList<int>{3} << QList<qint64>{0} << 256L;

        // The large body makes the read buffer grow to 300. The small one after it fits in that
        // buffer, and the size checked afterwards is still 300, so a smaller body does not shrink
        // it.
        const QByteArray l_big = Coded(46, RawPeer::String(QByteArray(292, 'x')));
        const QByteArray l_small = Coded(46, RawPeer::String("12"));
        QTest::newRow("300-byte frame grows the buffer, 10 bytes reuse it")
            << Bytes{RawPeer::Frame(l_big), RawPeer::Frame(l_small)} << Bytes{l_big, l_small}
            << QList<int>{1, 2} << QList<qint64>{0, 0} << 300L;
    }

    void readLoop()
    {
        QFETCH(Bytes, pieces);
        QFETCH(Bytes, bodies);
        QFETCH(QList<int>, handled);
        QFETCH(QList<qint64>, pending);
        QFETCH(long, bufferSize);

        RawPeer l_peer;
        QVERIFY(l_peer.Connect(m_port));
        // The first message goes through the tap too, so this wait ends on a frame and Watch then
        // knows the link's socket.
        WritePieces(l_peer, {RawPeer::InitPeer("carol", "P")});
        QVERIFY(!mp_current.isNull());
        QCOMPARE(PeerScene::DescribePeers(), QString("links=carol"));
        // The first message is dropped from the list, so only the row's bodies are compared.
        m_frames.clear();

        QList<int> l_handled;
        QList<qint64> l_pending;
        WritePieces(l_peer, pieces, &l_handled, &l_pending);
        QCOMPARE(l_handled, handled);
        QCOMPARE(l_pending, pending);
        Bytes l_bodies;
        for (const Frame& l_frame : m_frames)
            l_bodies << l_frame.m_body;
        QCOMPARE(l_bodies, bodies);
        // Frames that came in one arrival are handled within that arrival.
        if (pieces.size() == 1)
            for (const Frame& l_frame : m_frames)
                QCOMPARE(l_frame.m_arrival, m_frames.first().m_arrival);
        // The buffer of the watched socket: 256 unless a body needed more.
        QCOMPARE(PeerMessengerProbe::GetReadBufferSize(M(), mp_current), bufferSize);
        QVERIFY(l_peer.IsConnected());
        QCOMPARE(PeerScene::DescribePeers(), QString("links=carol"));
        // Every row sends a code-46 body, which is logged under this name.
        QVERIFY(mp_log->m_lines.contains("1 Received PM_UPLOAD_FAILED message from user carol"));
    }

    // An accepted connection from its first byte on: what the messenger logs, hands
    // over, leaves in the socket for the new owner, and whether it keeps the link.
    // Lengths the peer announces beyond the limits drop the link before anything is
    // buffered for them.
    void acceptedConnection_data()
    {
        QTest::addColumn<Bytes>("pieces");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("handedOver");
        QTest::addColumn<QByteArray>("leftForOwner");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("kept");

        const QString l_failure = "1 Failure initializing peer connection, disposing of socket";
        const QStringList l_notIdentified{"1 Disposing of socket", "2 Socket not identified"};
        const QStringList l_link{"1 Accepted messaging connection to user carol", "1 Peer connection of type P opened from user carol"};
        // The announced length is shown as a signed number: FF FF FF FF appears as -1 in the first
        // hostile row.
        auto l_bounds = [](qint64 i_length, qint64 i_maximum) {
            return QString("1 Frame of %1 bytes announced on a peer connection, at most %2 allowed, disposing of socket")
                .arg(i_length)
                .arg(i_maximum);
        };

        // InitPeer's third argument sets the first message's kind byte; 7 is still taken as a
        // caller's first message, and the link is kept.
        QTest::newRow("kind 7 is a caller") << Bytes{RawPeer::InitPeer("carol", "P", 7)} << l_link << QStringList{}
                                            << QByteArray() << "links=carol" << true;
        // Both frames come in one write; the second is read as a coded message of the user the
        // first one named.
        QTest::newRow("second frame is a coded message of that user")
            << Bytes{RawPeer::InitPeer("carol", "P") + RawPeer::Frame(Coded(37))}
            << l_link + QStringList{"1 Received PM_SHARED_FILES_IN_FOLDER message from user carol"} << QStringList{} << QByteArray()
            << "links=carol" << true;
        // Type X is logged as opened, then fails. Its socket is then in no table, hence "not
        // identified".
        QTest::newRow("kind X fails") << Bytes{RawPeer::InitPeer("carol", "X")}
                                      << QStringList{"1 Peer connection of type X opened from user carol", l_failure} + l_notIdentified
                                      << QStringList{} << QByteArray() << "-" << false;
        // A frame with an empty body has no direction byte to read.
        QTest::newRow("empty first message") << Bytes{RawPeer::Frame({})}
                                             << QStringList{"1 Failed to read direction from new peer connection", l_failure}
                                                    + l_notIdentified
                                             << QStringList{} << QByteArray() << "-" << false;
        // A caller's message built by hand: direction byte 1, name, type, then only three of the
        // four trailing bytes. It fails with no line of its own.
        QTest::newRow("caller without its last field")
            << Bytes{RawPeer::Frame(QByteArray(1, '\1') + RawPeer::String("carol") + RawPeer::String("P") + "\0\0\0")}
            << QStringList{l_failure} + l_notIdentified << QStringList{} << QByteArray() << "-" << false;
        // Direction byte 0 marks an answer, whose token needs four bytes; only two follow it.
        // Compare the answer in firstMessageBytes: length 5, kind 0, then four token bytes.
        QTest::newRow("answer without its token") << Bytes{RawPeer::Frame(QByteArray(3, '\0'))}
                                                  << QStringList{"1 Failed to read req from indirect peer connection", l_failure}
                                                         + l_notIdentified
                                                  << QStringList{} << QByteArray() << "-" << false;
        // No indirect request of ours carries token 987654.
        QTest::newRow("answer with an unknown token")
            << Bytes{RawPeer::InitIndirect(987654)}
            << QStringList{"1 Req sent on indirect peer connection not found", l_failure} + l_notIdentified << QStringList{}
            << QByteArray() << "-" << false;

        // Hand-overs: the bytes behind the first message are the new owner's.
        QTest::newRow("D, with bytes behind it") << Bytes{RawPeer::InitPeer("carol", "D") + "\x03tail"}
                                                 << QStringList{"1 Accepted DNet connection to user carol",
                                                                "1 Peer connection of type D opened from user carol"}
                                                 << QStringList{"DNetConnectionRequested carol"} << QByteArray("\x03tail") << "-"
                                                 << true;
        // The request number arrives as three bytes, then the fourth with more after it. The
        // messenger waits for all four: 04 03 02 01, read low byte first, is 0x01020304 =
        // 16909060, and "offset!!" is left for the owner.
        QTest::newRow("F, request number as 3 + 1, bytes behind it")
            << Bytes{RawPeer::InitPeer("carol", "F") + QByteArray("\x04\x03\x02", 3), QByteArray("\x01", 1) + "offset!!"}
            << QStringList{"1 Accepted file connection to user carol", "1 Peer connection of type F opened from user carol"}
            << QStringList{"FileConnectionRequested carol 16909060"} << QByteArray("offset!!") << "-" << true;

        // Hostile lengths.
        QTest::newRow("length FF FF FF FF on a link")
            << Bytes{RawPeer::InitPeer("carol", "P"), QByteArray(4, '\xFF')}
            << l_link + QStringList{l_bounds(-1, PeerMessenger::MAXIMUM_FRAME_LENGTH), "1 Disposing of socket", "2 Identified as peer socket"}
            << QStringList{} << QByteArray() << "-" << false;
        // 0x7FFFFFFF, the largest positive length, is refused the same as -1.
        QTest::newRow("length FF FF FF 7F on a link")
            << Bytes{RawPeer::InitPeer("carol", "P"), QByteArray("\xFF\xFF\xFF\x7F", 4)}
            << l_link + QStringList{l_bounds(0x7FFFFFFF, PeerMessenger::MAXIMUM_FRAME_LENGTH), "1 Disposing of socket",
                                    "2 Identified as peer socket"}
            << QStringList{} << QByteArray() << "-" << false;
        // One over the cap; the "abc" after the length is never buffered.
        QTest::newRow("length one over the cap on a link")
            << Bytes{RawPeer::InitPeer("carol", "P"), U32(PeerMessenger::MAXIMUM_FRAME_LENGTH + 1) + "abc"}
            << l_link + QStringList{l_bounds(PeerMessenger::MAXIMUM_FRAME_LENGTH + 1, PeerMessenger::MAXIMUM_FRAME_LENGTH),
                                    "1 Disposing of socket", "2 Identified as peer socket"}
            << QStringList{} << QByteArray() << "-" << false;
        // The first message has its own limit, checked while the socket is still uninitialized.
        QTest::newRow("oversized first message")
            << Bytes{U32(PeerMessenger::MAXIMUM_FIRST_MESSAGE_LENGTH + 1) + "\1"}
            << QStringList{l_bounds(PeerMessenger::MAXIMUM_FIRST_MESSAGE_LENGTH + 1, PeerMessenger::MAXIMUM_FIRST_MESSAGE_LENGTH),
                           "1 Disposing of socket", "2 Identified as uninitialized socket"}
            << QStringList{} << QByteArray() << "-" << false;
        // A zero-length frame holds no four-byte code to read, and the link is dropped.
        QTest::newRow("zero-length frame on a link")
            << Bytes{RawPeer::InitPeer("carol", "P"), QByteArray(4, '\0')}
            << l_link + QStringList{"1 Could not read message code on connection to user carol, disposing of socket",
                                    "1 Disposing of socket", "2 Identified as peer socket"}
            << QStringList{} << QByteArray() << "-" << false;
    }

    void acceptedConnection()
    {
        QFETCH(Bytes, pieces);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, handedOver);
        QFETCH(QByteArray, leftForOwner);
        QFETCH(QString, state);
        QFETCH(bool, kept);

        // Taken before the connection, so the check at the end shows that no hostile length made
        // the largest buffer grow.
        const long l_largest = PeerMessengerProbe::GetLargestReadBuffer(M());
        RawPeer l_peer;
        QVERIFY(l_peer.Connect(m_port));
        // Waiting until the messenger has registered the accepted socket means the pieces reach a
        // socket in its uninitialized table.
        QVERIFY(QTest::qWaitFor([] { return d.GetType("uninitialized_socket")->GetItemCount() == 1; }, kPatientWaitMs));
        WritePieces(l_peer, pieces);

        // Rows that keep the link wait for the owner's bytes; for a link leftForOwner is empty, so
        // that wait ends at once.
        if (kept)
            QVERIFY(QTest::qWaitFor([&] { return mp_handOvers->m_bytes.size() >= leftForOwner.size(); }, kPatientWaitMs));
        else
            QVERIFY(l_peer.WaitForDisconnected());
        // Disposal logs after the peer sees the close, so the wait is for the full count of lines
        // before comparing.
        QVERIFY(QTest::qWaitFor([&] { return mp_log->m_lines.size() >= lines.size(); }, kPatientWaitMs));
        QCOMPARE(mp_log->m_lines, lines);
        QCOMPARE(mp_handOvers->m_signals, handedOver);
        QCOMPARE(mp_handOvers->m_bytes, leftForOwner);
        QCOMPARE(PeerScene::DescribePeers(), state);
        QCOMPARE(l_peer.IsConnected(), kept);
        // No buffer was made for a length the peer only announced.
        QCOMPARE(PeerMessengerProbe::GetLargestReadBuffer(M()), l_largest);
        // A handed-over socket is nobody's child and no longer the messenger's.
        for (QPointer<QTcpSocket>& l_socket : mp_handOvers->m_sockets)
        {
            QVERIFY(!l_socket.isNull());
            QCOMPARE(l_socket->parent(), nullptr);
            QCOMPARE(M().FindSocket(PeerMessenger::SocketKey(l_socket)), nullptr);
            QVERIFY(!PeerMessengerProbe::HasReadState(M(), l_socket));
        }
    }

    // A link that nobody would take over (no distributed-network node, no transfer
    // engine) is ended at once, not left open and unowned. relayedType: the kind of
    // our relayed request that the peer answers (token 9001), if any.
    void handOverWithoutTaker_data()
    {
        QTest::addColumn<Bytes>("pieces");
        QTest::addColumn<QString>("relayedType");
        QTest::addColumn<QStringList>("lines");

        const QStringList l_disposed{"1 Disposing of socket", "2 Socket not identified"};
        const QString l_noNode = "1 Nobody takes distributed network connections, closing the one from user carol";
        const QString l_noEngine = "1 Nobody takes file connections, closing the one from user carol";
        QTest::newRow("distributed link opened by a peer")
            << Bytes{RawPeer::InitPeer("carol", "D")} << QString()
            << QStringList{"1 Accepted DNet connection to user carol", l_noNode} + l_disposed;
        QTest::newRow("file link opened by a peer")
            << Bytes{RawPeer::InitPeer("carol", "F") + RawPeer::UInt32(42)} << QString()
            << QStringList{"1 Accepted file connection to user carol", "1 Peer connection of type F opened from user carol", l_noEngine};
        QTest::newRow("our relayed file request answered")
            << Bytes{RawPeer::InitIndirect(9001)} << "F"
            << QStringList{"1 Found req, accepted indirect connection to user carol, connection type F", l_noEngine} + l_disposed;
        QTest::newRow("our relayed distributed request answered")
            << Bytes{RawPeer::InitIndirect(9001)} << "D"
            << QStringList{"1 Found req, accepted indirect connection to user carol, connection type D", l_noNode} + l_disposed;
    }

    void handOverWithoutTaker()
    {
        QFETCH(Bytes, pieces);
        QFETCH(QString, relayedType);
        QFETCH(QStringList, lines);

        // With no HandOvers nothing takes D or F links. WritePieces reads mp_handOvers, so the
        // pieces below are written directly instead.
        mp_handOvers.reset();
        // Rebuilds the recorder even when a check returns early, since later tests use it.
        auto l_restore = qScopeGuard([this] { mp_handOvers = std::make_unique<PeerScene::HandOvers>(M()); });
        if (!relayedType.isEmpty())
        {
            // Our own relayed request, token 9001, for the rows in which the peer answers it.
            ItemPtr l_indirect = d.GetType("indirect_connect_to_peer_request")->GetItem(9001u);
            l_indirect.Connect(d.GetType("user")->GetItem("carol"));
            l_indirect.Connect(d.GetType("peer_connection_type")->GetItem(relayedType.toStdString()));
        }
        RawPeer l_peer;
        QVERIFY(l_peer.Connect(m_port));
        QVERIFY(QTest::qWaitFor([] { return d.GetType("uninitialized_socket")->GetItemCount() == 1; }, kPatientWaitMs));
        for (const QByteArray& l_piece : pieces)
            l_peer.Write(l_piece);
        QVERIFY(l_peer.WaitForDisconnected());
        QVERIFY(QTest::qWaitFor([&] { return mp_log->m_lines.size() >= lines.size(); }, kPatientWaitMs));
        QCOMPARE(mp_log->m_lines, lines);
        QCOMPARE(PeerScene::DescribePeers(), QString("-"));
    }

    // Every socket table the disposal knows, and a socket of none.
    void disposal_data()
    {
        QTest::addColumn<DisposalAct>("act");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("cantConnect");

        using Act = DisposalAct;
        // The peer closes before sending anything.
        QTest::newRow("accepted socket without a first message, closed by the peer")
            << Act([](TestPeerLinks&, RawPeer& io_peer) {
                   QVERIFY(QTest::qWaitFor([] { return d.GetType("uninitialized_socket")->GetItemCount() == 1; }, kPatientWaitMs));
                   io_peer.Close();
               })
            << QStringList{"1 Disposing of socket", "2 Identified as uninitialized socket"} << QByteArray();
        // The link must have a last-activity time; the log is cleared so only the disposal's lines
        // are compared.
        QTest::newRow("messaging link closed by the peer")
            << Act([](TestPeerLinks& io_test, RawPeer& io_peer) {
                   io_test.WritePieces(io_peer, {RawPeer::InitPeer("carol", "P")});
                   QCOMPARE(d.GetType("last_activity_time")->GetItemCount(), std::size_t(1));
                   io_test.mp_log->m_lines.clear();
                   io_peer.Close();
               })
            << QStringList{"1 Disposing of socket", "2 Identified as peer socket"} << QByteArray();
        // The server asks us to answer carol at a closed port with token 4242. When the connection
        // fails, disposal removes the request and the server is told, in a frame holding the token
        // and the user.
        QTest::newRow("answer to a relayed request that cannot connect")
            << Act([](TestPeerLinks& io_test, RawPeer&) {
                   io_test.mp_double->Send(io_test.Session(), ServerCode::IndirectConnectionRequest,
                                           WireWriter()
                                               .String("carol")
                                               .String("P")
                                               .UInt32(kLoopback)
                                               .Int32(PeerScene::ClosedPort())
                                               .UInt32(4242)
                                               .UInt8(0)
                                               .Bytes());
               })
            << QStringList{"1 Indirect peer connection requested from user carol", "1 Disposing of socket",
                           "2 Identified as peer connection request socket", "2 Request found, removing"}
            << WireWriter().UInt32(4242).String("carol").Bytes();
        QTest::newRow("answering socket whose request is gone")
            << Act([](TestPeerLinks& io_test, RawPeer&) {
                   // A bare socket is entered in the answer table with no request behind it, so
                   // disposal finds nothing to remove.
                   QTcpSocket* lp_socket = new QTcpSocket;
                   d.GetType("peer_connection_request_socket")->NewItem(PeerMessenger::SocketKey(lp_socket));
                   io_test.M().DisposeOfSocket(lp_socket);
               })
            << QStringList{"1 Disposing of socket", "2 Identified as peer connection request socket", "2 Request not found"}
            << QByteArray();
        QTest::newRow("direct attempt still connecting")
            << Act([](TestPeerLinks& io_test, RawPeer&) {
                   PeerScene::SetAddress("dave", PeerScene::ClosedPort());
                   io_test.M().ConnectToUser("dave", "P");
                   io_test.mp_log->m_lines.clear();
                   // The table's key for the socket still connecting; after disposal both the
                   // table entry and the lookup by this key are gone.
                   const std::string l_key = (*d.GetType("connect_to_peer_request_socket")->GetItems().begin())->GetValue();
                   QTcpSocket* lp_socket = io_test.M().FindSocket(l_key);
                   QVERIFY(lp_socket != nullptr);
                   QCOMPARE(lp_socket->state(), QAbstractSocket::ConnectingState);
                   io_test.M().DisposeOfSocket(lp_socket);
                   QCOMPARE(d.GetType("connect_to_peer_request_socket")->GetItemCount(), std::size_t(0));
                   QCOMPARE(io_test.M().FindSocket(l_key), nullptr);
               })
            << QStringList{"1 Disposing of socket", "2 Socket not identified"} << QByteArray();
        QTest::newRow("socket of no table")
            << Act([](TestPeerLinks& io_test, RawPeer&) { io_test.M().DisposeOfSocket(new QTcpSocket); })
            << QStringList{"1 Disposing of socket", "2 Socket not identified"} << QByteArray();
    }

    void disposal()
    {
        QFETCH(DisposalAct, act);
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, cantConnect);

        // Every row starts with a connected peer, used or not; it is closed at the end so the
        // tables can empty.
        RawPeer l_peer;
        QVERIFY(l_peer.Connect(m_port));
        act(*this, l_peer);
        QVERIFY(QTest::qWaitFor([&] { return mp_log->m_lines.size() >= lines.size(); }, kPatientWaitMs));
        QCOMPARE(mp_log->m_lines, lines);
        // Only the failed-answer row expects a frame to the server.
        if (!cantConnect.isEmpty())
        {
            auto l_frame = mp_double->WaitForFrame(ServerCode::CantConnectToPeer);
            QVERIFY(l_frame);
            QCOMPARE(l_frame->Payload(), cantConnect);
        }
        l_peer.Close();
        // Disposal must also remove the link's last-activity item, checked next.
        QVERIFY(WaitForNoSockets());
        // A link's last-activity time goes with it.
        QCOMPARE(d.GetType("last_activity_time")->GetItemCount(), std::size_t(0));
    }

    // The first message of our own connections, byte for byte: the caller's on a
    // direct connection, the answer's on a relayed one. A relayed request whose path
    // completes again before the answer has connected opens no second socket.
    void firstMessageBytes()
    {
        QTcpServer l_listener;
        // Port 0 lets the system choose; serverPort gives the choice to SetAddress.
        QVERIFY(l_listener.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket*> l_accepted;
        // Accepted sockets are kept in the order they arrive: frank's direct connection first,
        // then the answer to erin.
        connect(&l_listener, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* lp_socket = l_listener.nextPendingConnection())
                l_accepted << lp_socket;
        });
        // Reads socket i until at least i_count bytes have come, or the wait ends.
        auto l_received = [&](int i_index, qsizetype i_count) {
            QByteArray l_bytes;
            // Bytes short of the count are the answer, and the caller's check fails.
            (void)QTest::qWaitFor(
                [&] {
                    if (l_accepted.size() > i_index)
                        l_bytes += l_accepted[i_index]->readAll();
                    return l_bytes.size() >= i_count;
                }, kPatientWaitMs);
            return l_bytes;
        };

        // Direct: kind 1, own name, type, four zero bytes.
        PeerScene::SetAddress("frank", l_listener.serverPort());
        M().ConnectToUser("frank", "D");
        // The length 0x13 = 19 counts the body: 1 kind byte, 4 + 5 for "alice", 4 + 1 for "D", and
        // the 4 zero bytes.
        QCOMPARE(l_received(0, 19), QByteArray::fromHex("13000000" "01" "05000000") + "alice" + QByteArray::fromHex("01000000")
                                        + "D" + QByteArray::fromHex("00000000"));
        // A D link we opened is handed over as accepted.
        QCOMPARE(mp_handOvers->m_signals, QStringList{"DNetConnectionAccepted frank"});

        // Relayed: the request, then at once a new address for its user: one socket.
        ServerDouble& l_double = *mp_double;
        // Both frames go in one raw write, so the second is handled before the answer's socket has
        // connected. It gives erin another address (kLoopback + 1, port 1); the answer must still
        // go only to the first.
        l_double.SendRaw(Session(), MakeFrame(ServerCode::IndirectConnectionRequest, WireWriter()
                                                                                         .String("erin")
                                                                                         .String("P")
                                                                                         .UInt32(kLoopback)
                                                                                         .Int32(l_listener.serverPort())
                                                                                         .UInt32(0xA1B2C3D4)
                                                                                         .UInt8(0)
                                                                                         .Bytes())
                                            + MakeFrame(ServerCode::GetUserAddress,
                                                        WireWriter().String("erin").UInt32(kLoopback + 1).Int32(1).Bytes()));
        // Length 5, kind 0, then token 0xA1B2C3D4 written low byte first.
        QCOMPARE(l_received(1, 9), QByteArray::fromHex("05000000" "00" "D4C3B2A1"));
        QCOMPARE(mp_log->m_lines.count("1 Indirect peer connection requested from user erin"), 1);
        QVERIFY(mp_log->m_lines.contains("1 Response connection to indirect request from erin, type P opened"));
        // Two sockets in all: frank's, and a single answer to erin.
        QCOMPARE(l_accepted.size(), 2);
        // The answer became a messaging link. frank's relayed half remains, and its token is read
        // from the last frame of code 18 the double received.
        QCOMPARE(PeerScene::DescribePeers(), QString("links=erin indirect=%1/D/frank").arg(mp_double->FramesWithCode(18).last().Reader().UInt32()));
        // Deleting the peers' ends closes the links, so the tables can empty.
        qDeleteAll(l_accepted);
        QVERIFY(WaitForNoSockets());
    }

    // A body reaching the dispatcher for a socket that is neither a new connection
    // nor a messaging link has nobody to be read for.
    void messageOnUnknownSocket()
    {
        // Never connected and in no table.
        QTcpSocket l_socket;
        MemStream l_body;
        l_body.Write(1u);
        // HandleMessage reports the failure by returning false.
        QVERIFY(!M().HandleMessage(&l_socket, l_body));
        QCOMPARE(mp_log->m_lines, QStringList{"1 Message on a connection that is not a messaging link, disposing of socket"});
    }

    // A relayed request from a user whose address we are still asking for brings the
    // address with it: the waiting attempt goes direct, and we answer the request
    // as well, each socket with its own first message.
    void relayedRequestWhileAskingAddress()
    {
        QTcpServer l_hana;
        QVERIFY(l_hana.listen(QHostAddress::LocalHost, 0));
        // hana has no address yet, so the attempt waits in getting_address and the server is asked
        // for it.
        M().ConnectToUser("hana", "P");
        QVERIFY2(PeerScene::DescribePeers().contains("requests=P/hana/getting_address"), qPrintable(PeerScene::DescribePeers()));
        QVERIFY(mp_double->WaitForFrame(ServerCode::GetUserAddress));

        // The relayed request carries hana's address and port, which the waiting attempt also
        // uses.
        mp_double->Send(Session(), ServerCode::IndirectConnectionRequest,
                        WireWriter().String("hana").String("P").UInt32(kLoopback).Int32(l_hana.serverPort()).UInt32(4343).UInt8(0).Bytes());
        QList<QTcpSocket*> l_accepted;
        QVERIFY(QTest::qWaitFor(
            [&] {
                while (QTcpSocket* lp_socket = l_hana.nextPendingConnection())
                    l_accepted << lp_socket;
                // Both connections must have sent something before their bytes are read.
                return l_accepted.size() == 2
                       && std::all_of(l_accepted.begin(), l_accepted.end(), [](QTcpSocket* ip_socket) { return ip_socket->bytesAvailable() > 0; });
            }, kPatientWaitMs));
        QStringList l_firstMessages;
        for (QTcpSocket* lp_socket : l_accepted)
            l_firstMessages << QString::fromLatin1(lp_socket->readAll().toHex());
        // The two connections can arrive in either order, so both lists are sorted before
        // comparing.
        l_firstMessages.sort();
        const QByteArray l_direct = RawPeer::InitPeer("alice", "P");
        const QByteArray l_answer = RawPeer::InitIndirect(4343);
        QStringList l_expected{QString::fromLatin1(l_direct.toHex()), QString::fromLatin1(l_answer.toHex())};
        l_expected.sort();
        QCOMPARE(l_firstMessages, l_expected);
        QVERIFY(mp_log->m_lines.contains("1 User hana address arrived"));
        QVERIFY(mp_log->m_lines.contains("1 Indirect peer connection requested from user hana"));
        for (QTcpSocket* lp_socket : l_accepted)
            lp_socket->close();
        // hana's address is removed so later tests find none.
        ItemPtr l_user = d.GetType("user")->GetItem("hana");
        l_user.Disconnect("user_address");
        l_user.Disconnect("user_port");
    }

    // The server reporting that a relayed request failed, with a token we never
    // sent or no longer wait for, changes nothing and logs nothing.
    void relayedFailureOfUnknownToken()
    {
        // fay has no address set in this test; the relayed half is sent, and its frame is awaited
        // next.
        M().ConnectToUser("fay", "P");
        QVERIFY(mp_double->WaitForFrame(ServerCode::IndirectConnectionRequest));
        const QString l_before = PeerScene::DescribePeers();
        QVERIFY(l_before.contains("indirect="));
        mp_log->m_lines.clear();
        // 987654 is not the token just sent.
        QVERIFY(mp_double->Send(Session(), ServerCode::CantConnectToPeer, WireWriter().UInt32(987654).Bytes()));
        QVERIFY(mp_double->Sync(Session(), 31337));
        QCOMPARE(mp_log->m_lines, QStringList{});
        QCOMPARE(PeerScene::DescribePeers(), l_before);
    }

    // A direct link of a kind that nobody takes is closed once its first message
    // is out.
    void directLinkOfUnknownKind()
    {
        // The peer listens, and gus's address points at it.
        RawPeer l_gus;
        PeerScene::SetAddress("gus", l_gus.Listen());
        M().ConnectToUser("gus", "X");
        QVERIFY(l_gus.WaitForAccepted());
        const QByteArray l_first = RawPeer::InitPeer("alice", "X");
        QVERIFY(l_gus.WaitForReceived(l_first.size()));
        // The connection closes after the first message; the next check shows exactly that message
        // arrived.
        QVERIFY(l_gus.WaitForDisconnected());
        QCOMPARE(l_gus.Received().toHex(), l_first.toHex());
        QVERIFY(mp_log->m_lines.contains("1 Direct connection of type X to user gus successful"));
        // Only the relayed half is left, until it expires.
        QVERIFY2(QRegularExpression("^indirect=\\d+/X/gus$").match(PeerScene::DescribePeers()).hasMatch(),
                 qPrintable(PeerScene::DescribePeers()));
        // gus's address is removed so later tests find none.
        ItemPtr l_user = d.GetType("user")->GetItem("gus");
        l_user.Disconnect("user_address");
        l_user.Disconnect("user_port");
    }

    // Where the messenger listens once loading has ended. "FREE" stands for a port
    // that is free on 127.0.0.1.
    void listeningPort_data()
    {
        QTest::addColumn<QString>("stored");     // "<none>", "<no value>" or the text
        QTest::addColumn<QString>("storedNew");  // "<none>" or the text
        QTest::addColumn<QString>("setting");    // the setting afterwards
        QTest::addColumn<int>("requested");      // -1: FREE
        QTest::addColumn<QStringList>("lines");

        // With nothing stored, the setting is written as 2235 and the messenger listens there.
        QTest::newRow("none stored") << "<none>" << "<none>" << "2235" << 2235 << QStringList{};
        // A new port, when stored, replaces the old one and is then removed.
        QTest::newRow("new port") << "2235" << "FREE" << "FREE" << -1 << QStringList{};
        QTest::newRow("new port without an old one") << "<none>" << "FREE" << "FREE" << -1 << QStringList{};
        // An item with no value stays as it is, and the messenger asks for port 0, any port.
        QTest::newRow("no value: any port") << "<no value>" << "<none>" << "<no value>" << 0 << QStringList{};
        // Text that is not a number falls back to 2235 and is logged, while the setting keeps the
        // text.
        QTest::newRow("not a number") << "abc" << "<none>" << "abc" << 2235
                                      << QStringList{"1 Listening port setting \"abc\" is not a port number, listening on 2235 instead"};
        QTest::newRow("not a port") << "70000" << "<none>" << "70000" << 2235
                                    << QStringList{"1 Listening port setting \"70000\" is not a port number, listening on 2235 instead"};
        // The leading number of the text, as every stored number is read.
        QTest::newRow("text after the number") << " FREE/tcp" << "<none>" << " FREE/tcp" << -1 << QStringList{};
        QTest::newRow("negative") << "-1" << "<none>" << "-1" << 2235
                                  << QStringList{"1 Listening port setting \"-1\" is not a port number, listening on 2235 instead"};
    }

    void listeningPort()
    {
        QFETCH(QString, stored);
        QFETCH(QString, storedNew);
        QFETCH(QString, setting);
        QFETCH(int, requested);
        QFETCH(QStringList, lines);

        const quint16 l_free = PeerScene::ClosedPort();
        auto l_text = [&](QString i_text) { return i_text.replace("FREE", QString::number(l_free)).toStdString(); };
        Type* lp_global = d.GetType("global");
        // Any listening_port left by an earlier row or test is removed first.
        ItemPtr(lp_global->HasItem("listening_port")).Remove();
        if (stored == "<no value>")
            lp_global->GetItem("listening_port");
        else if (stored != "<none>")
            SetSetting("listening_port", l_text(stored));
        ItemPtr l_newValue;
        if (storedNew != "<none>")
        {
            SetSetting("new_listening_port", l_text(storedNew));
            // Kept so the check after DataLoaded can show the new value item itself moved to
            // listening_port.
            l_newValue = GetSettingValue("new_listening_port");
        }

        // Reads the settings and listens where they say.
        M().DataLoaded();

        QVERIFY(HasSetting("listening_port"));
        if (setting == "<no value>")
            QVERIFY(GetSettingValue("listening_port").IsNull());
        else
            QCOMPARE(GetSetting("listening_port"), l_text(setting));
        if (!l_newValue.IsNull())
            QCOMPARE(GetSettingValue("listening_port"), l_newValue);
        QVERIFY(!HasSetting("new_listening_port"));
        // -1 means the free port; any other number is taken as it is.
        const quint16 l_requested = requested < 0 ? l_free : quint16(requested);
        QCOMPARE(PeerMessengerProbe::GetRequestedPort(M()), l_requested);
        // Port 2235 may be taken by another program of this machine.
        if (l_requested == 0)
            QVERIFY(M().GetListeningPort() != 0);
        else if (M().GetListeningPort() != 0 || l_requested != 2235)
            QCOMPARE(M().GetListeningPort(), l_requested);
        QCOMPARE(mp_log->m_lines, lines);

        // Connections are accepted where it listens.
        if (M().GetListeningPort() != 0)
        {
            RawPeer l_peer;
            QVERIFY(l_peer.Connect(M().GetListeningPort()));
            QVERIFY(QTest::qWaitFor([] { return d.GetType("uninitialized_socket")->GetItemCount() == 1; }, kPatientWaitMs));
        }

        // Back to the port of the other tests.
        SetSetting("listening_port", std::to_string(m_port));
        // Applies the restored setting, so later tests find the messenger on m_port.
        M().DataLoaded();
        QCOMPARE(M().GetListeningPort(), m_port);
    }
};

QTEST_MAIN(TestPeerLinks)
#include "tst_peerlinks.moc"
