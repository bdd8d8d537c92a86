// The harness programs that scripts and end-to-end tests run in other processes:
// server_double (the server double as a program, every behaviour on) and the chat
// and search commands of engine_node, each against real loopback sockets.

#include <QtTest>

#include <QProcess>
#include <QTcpServer>

#include "support/EngineNode.h"
#include "support/Patience.h"
#include "support/ScriptedUser.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include <memory>

namespace
{
    // server_double in another process, its standard output split into lines.
    class DoubleProgram
    {
    public:
        // Kills a child that is still running and waits for it, so the server_double process does
        // not outlive the test that started it.
        ~DoubleProgram()
        {
            if (m_process.state() != QProcess::NotRunning)
            {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }

        bool Start(const QStringList& i_arguments)
        {
            // The program is looked up under QUILLFEN_TEST_BINARY_DIR; Start reports only whether
            // the process started within kPatientWaitMs, not whether it began listening.
            m_process.start(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/tests/server_double", i_arguments);
            return m_process.waitForStarted(kPatientWaitMs);
        }

        // Waits for a line that starts with i_prefix and returns it; empty when the
        // program ended or the time ran out first.
        QByteArray WaitForPrefix(const QByteArray& i_prefix, int i_timeoutMs = kPatientWaitMs)
        {
            // Every line collected so far is searched, not just new ones, so a prefix matched by
            // an earlier call matches the same line again; the first matching line in output order
            // wins.
            QByteArray l_found;
            (void)QTest::qWaitFor(
                [&] {
                    Read();
                    for (const QByteArray& l_line : std::as_const(m_lines))
                        if (l_line.startsWith(i_prefix))
                        {
                            l_found = l_line;
                            return true;
                        }
                    // Returning true once the process has ended stops the wait early; l_found then
                    // stays empty, just as on a timeout.
                    return m_process.state() == QProcess::NotRunning;
                },
                i_timeoutMs);
            return l_found;
        }

        quint16 WaitForPort()
        {
            // mid(5) drops "port ", so "port 40123" gives 40123; when no such line arrives the
            // empty result converts to 0, which callers treat as failure.
            return quint16(WaitForPrefix("port ").mid(5).toUInt());
        }

        // Ends it with SIGTERM; the exit code, or -1 when it did not end normally.
        int Terminate()
        {
            m_process.terminate();
            return Finish();
        }

        int Finish()
        {
            // On a timeout this returns -1 without reading output or standard error.
            if (!m_process.waitForFinished(kPatientWaitMs))
                return -1;
            Read();
            // Standard error is collected only here, after the process has ended, so
            // StandardError() is empty until Finish or Terminate has run.
            m_stderr += m_process.readAllStandardError();
            // A crash, or an end by an unhandled signal, counts as -1, so only a normal exit
            // yields a comparable code.
            return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        }

        const QList<QByteArray>& Lines() const { return m_lines; }
        const QByteArray& StandardError() const { return m_stderr; }

    private:
        void Read()
        {
            // Output can arrive in arbitrary chunks. Only complete lines move to m_lines, without
            // their '\n'. For example, pending "port 1\nlog" yields the line "port 1" and keeps
            // "log" until its newline arrives.
            m_pending += m_process.readAllStandardOutput();
            qsizetype l_end;
            while ((l_end = m_pending.indexOf('\n')) >= 0)
            {
                m_lines << m_pending.left(l_end);
                m_pending.remove(0, l_end + 1);
            }
        }

        QProcess m_process;
        QByteArray m_pending;
        QList<QByteArray> m_lines;
        QByteArray m_stderr;
    };

    QByteArray RoomList(const QList<QByteArray>& i_rooms, const QList<qint32>& i_counts)
    {
        // The expected room-list payload is the room names, then the user counts, then 24 zero
        // bytes; the test compares it byte for byte.
        return WireWriter().StringList(i_rooms).Int32List(i_counts).Raw(QByteArray(24, '\0')).Bytes();
    }

    // alice and bob, each an engine_node in its own process, logged in to a double
    // in this process that has every behaviour on.
    struct TwoNodes
    {
        ServerDouble m_double;
        EngineNode m_alice{"alice"};
        EngineNode m_bob{"bob"};

        bool LogIn(const QStringList& i_bobArguments = {})
        {
            // Behaviours are set before either node connects, so both logins already see them.
            m_double.SetBehaviours(ServerDouble::AllBehaviours);
            // Only bob gets 20000 and the extra arguments; alice starts with the defaults of
            // EngineNode::Start.
            if (!m_alice.Start(m_double.Address()) || !m_bob.Start(m_double.Address(), 20000, i_bobArguments))
                return false;
            m_alice.Command("login");
            m_bob.Command("login");
            return m_alice.WaitForLine("logged-in") && m_bob.WaitForLine("logged-in");
        }
    };

    // The private messages the double received from i_user's sessions to i_target.
    QList<QByteArray> PrivateMessages(const ServerDouble& i_double, const QByteArray& i_user, const QByteArray& i_target)
    {
        // Each PrivateChat frame is read as target, then text. The text is read only after the
        // session's user and the target both match, so the reads stay in wire order.
        QList<QByteArray> l_texts;
        // The result keeps the order in which FramesWithCode yields the frames, which the callers
        // compare as a list.
        for (const WireFrame& l_frame : i_double.FramesWithCode(ServerCode::PrivateChat))
        {
            WireReader l_reader = l_frame.Reader();
            if (i_double.Session(l_frame.session)->user == i_user && l_reader.String() == i_target)
                l_texts << l_reader.String();
        }
        return l_texts;
    }
}

class TestHarnessPrograms : public QObject
{
    Q_OBJECT
private slots:
    void serverDoubleProgramAnswersAndReports()
    {
        DoubleProgram l_program;
        // The arguments "lobby" and "den" name the rooms the program serves.
        QVERIFY(l_program.Start({"lobby", "den"}));
        const quint16 l_port = l_program.WaitForPort();
        // A port of 0 means no "port " line appeared; the program's standard error becomes the
        // failure message.
        QVERIFY2(l_port != 0, l_program.StandardError().constData());

        ScriptedUser l_alice("alice");
        ScriptedUser l_bob("bob");
        QVERIFY(l_alice.ConnectAndLogIn(l_port));
        // Waiting for alice's login line before bob connects fixes the order of the two login
        // lines checked at the end.
        QCOMPARE(l_program.WaitForPrefix("login "), QByteArray("login alice"));
        QVERIFY(l_bob.ConnectAndLogIn(l_port));
        QVERIFY(!l_program.WaitForPrefix("login bob").isEmpty());

        l_alice.EnterRoom("lobby");
        QVERIFY(l_alice.WaitForFrame(ServerCode::EnterRoom));
        QCOMPARE(l_program.WaitForPrefix("joined "), QByteArray("joined lobby alice"));
        l_alice.Send(ServerCode::RoomList);
        auto l_rooms = l_alice.WaitForFrame(ServerCode::RoomList);
        QVERIFY(l_rooms);
        // Rooms come sorted by name, and only lobby counts alice. The hex form makes a mismatch
        // readable.
        QCOMPARE(l_rooms->Payload().toHex(), RoomList({"den", "lobby"}, {0, 1}).toHex());

        l_alice.Send(ServerCode::FileSearch, WireWriter().UInt32(5).String("tune").Bytes());
        // bob, not alice, receives the search as a relayed message that carries alice's name
        // together with her token 5 and the text "tune".
        auto l_search = l_bob.WaitForFrame(ServerCode::DNetMessage);
        QVERIFY(l_search);
        QCOMPARE(l_search->Payload(),
                 WireWriter().UInt8(3).UInt32(49).String("alice").UInt32(5).String("tune").Bytes());

        l_bob.Send(ServerCode::GetUserStats, WireWriter().String("alice").Bytes());
        auto l_stats = l_bob.WaitForFrame(ServerCode::GetUserStats);
        QVERIFY(l_stats);
        QCOMPARE(l_stats->Payload(), WireWriter().String("alice").Stats(0, 0, 0, 0).Bytes());

        l_bob.SendPrivateChat("alice", "psst");
        QVERIFY(l_alice.WaitForFrame(ServerCode::PrivateChat));

        l_alice.Disconnect();
        QCOMPARE(l_program.WaitForPrefix("logout "), QByteArray("logout alice"));
        // SIGTERM must lead to a normal exit with code 0, not to a death by the signal.
        QCOMPARE(l_program.Terminate(), 0);
        // Only logins, room joins, logouts and the port are reported; the room list, search, stats
        // and private chat add no lines.
        QCOMPARE(l_program.Lines(), (QList<QByteArray>{"port " + QByteArray::number(l_port), "login alice",
                                                        "login bob", "joined lobby alice", "logout alice"}));
        // Any output on standard error fails the test and is shown in the failure message.
        QVERIFY2(l_program.StandardError().isEmpty(), l_program.StandardError().constData());
    }

    void serverDoubleProgramCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments"); // PORT stands for the port of the case
        QTest::addColumn<QString>("port");          // "free", "busy" or "none"
        QTest::addColumn<int>("exitCode");          // -1: it runs and listens on the port

        QTest::newRow("given port") << QStringList{"--port", "PORT", "lobby"} << "free" << -1;
        // The holder keeps listening on this row's port, so the program cannot bind and must exit
        // with 1.
        QTest::newRow("port in use") << QStringList{"--port", "PORT"} << "busy" << 1;
        // 65536 is one past the largest TCP port, so it is rejected as a usage error with code 2,
        // like the other bad arguments below.
        QTest::newRow("port too large") << QStringList{"--port", "65536"} << "none" << 2;
        QTest::newRow("port not a number") << QStringList{"--port", "http"} << "none" << 2;
        QTest::newRow("unknown option") << QStringList{"--verbose"} << "none" << 2;
    }

    void serverDoubleProgramCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, port);
        QFETCH(int, exitCode);

        QTcpServer l_holder;
        // The operating system picks a free port. The "free" row closes the holder so the program
        // can take the port; the "none" rows never use it.
        QVERIFY(l_holder.listen(QHostAddress::LocalHost, 0));
        const quint16 l_port = l_holder.serverPort();
        if (port == "free")
            l_holder.close();
        arguments.replaceInStrings("PORT", QString::number(l_port));

        DoubleProgram l_program;
        QVERIFY(l_program.Start(arguments));
        // Rows that must fail end with their code, print nothing on standard output and explain
        // why on standard error.
        if (exitCode >= 0)
        {
            QCOMPARE(l_program.Finish(), exitCode);
            QVERIFY(l_program.Lines().isEmpty());
            QVERIFY(!l_program.StandardError().isEmpty());
            return;
        }
        // The "port " line must report exactly the requested port, and a login on it must reach
        // the program.
        QCOMPARE(l_program.WaitForPort(), l_port);
        ScriptedUser l_alice("alice");
        QVERIFY(l_alice.ConnectAndLogIn(l_port));
        QVERIFY(!l_program.WaitForPrefix("login alice").isEmpty());
        QCOMPARE(l_program.Terminate(), 0);
    }

    // Two engines in their own processes chat through the double: a room both
    // ways, private messages, and the answering mode, which must not answer an
    // answer (two answering nodes would otherwise talk for ever).
    void engineNodesChatInARoomAndInPrivate()
    {
        TwoNodes l_nodes;
        QVERIFY(l_nodes.LogIn());
        ServerDouble& l_double = l_nodes.m_double;
        EngineNode& l_alice = l_nodes.m_alice;
        EngineNode& l_bob = l_nodes.m_bob;
        const int l_aliceSession = l_double.SessionOfUser("alice");
        const int l_bobSession = l_double.SessionOfUser("bob");
        // A session id of 0 means the double has no session for that user.
        QVERIFY(l_aliceSession && l_bobSession);
        quint32 l_syncId = 0;

        l_alice.Command("join lobby");
        // Joining is asynchronous, so the test polls the double until the session lists the room.
        QTRY_VERIFY(l_double.Session(l_aliceSession)->rooms.contains("lobby"));
        l_bob.Command("join lobby");
        QTRY_VERIFY(l_double.Session(l_bobSession)->rooms.contains("lobby"));
        // The double space must survive, so the text after the room name is passed on as typed.
        l_bob.Command("say lobby hello  there, alice");
        QVERIFY(l_alice.WaitForLine("signal RoomChat lobby bob hello  there, alice"));
        // The sender also receives its own room message back.
        QVERIFY(l_bob.WaitForLine("signal RoomChat lobby bob hello  there, alice"));
        l_alice.Command("say lobby hi bob");
        QVERIFY(l_bob.WaitForLine("signal RoomChat lobby alice hi bob"));

        // Not answering yet.
        l_alice.Command("pm bob are you there?");
        QVERIFY(l_bob.WaitForLine("signal PrivateChat alice are you there?"));
        QVERIFY(l_double.Sync(l_bobSession, ++l_syncId));
        // Before answering mode is on, bob has sent alice nothing at all.
        QCOMPARE(PrivateMessages(l_double, "bob", "alice"), QList<QByteArray>{});

        // "answer-pms" with no argument turns answering on, as "on" does.
        l_bob.Command("answer-pms");
        l_alice.Command("pm bob ping");
        QVERIFY(l_alice.WaitForLine("signal PrivateChat bob auto-reply: ping"));

        // Both answering: each answers the other's message once, never an answer.
        l_alice.Command("answer-pms on");
        l_alice.Command("pm bob pong");
        QVERIFY(l_alice.WaitForLine("signal PrivateChat bob auto-reply: pong"));
        l_bob.Command("pm alice and you?");
        QVERIFY(l_bob.WaitForLine("signal PrivateChat alice auto-reply: and you?"));
        QVERIFY(l_double.Sync(l_aliceSession, ++l_syncId));
        QVERIFY(l_double.Sync(l_bobSession, ++l_syncId));
        QVERIFY(l_double.Sync(l_aliceSession, ++l_syncId));
        // alice's list holds her three typed messages and exactly one auto-reply, to "and you?";
        // neither side answered an "auto-reply:" message.
        QCOMPARE(PrivateMessages(l_double, "alice", "bob"),
                 (QList<QByteArray>{"are you there?", "ping", "pong", "auto-reply: and you?"}));
        QCOMPARE(PrivateMessages(l_double, "bob", "alice"),
                 (QList<QByteArray>{"auto-reply: ping", "auto-reply: pong", "and you?"}));

        l_bob.Command("answer-pms off");
        l_alice.Command("pm bob quiet now");
        QVERIFY(l_bob.WaitForLine("signal PrivateChat alice quiet now"));
        QVERIFY(l_double.Sync(l_bobSession, ++l_syncId));
        // After "off", bob's list stays at its three earlier messages.
        QCOMPARE(PrivateMessages(l_double, "bob", "alice").size(), 3);

        for (const QByteArray& l_bad : {QByteArray("answer-pms maybe"), QByteArray("join"), QByteArray("say lobby")})
        {
            // Counting from l_from keeps an earlier error line from matching.
            const qsizetype l_from = l_bob.Lines().size();
            l_bob.Command(l_bad);
            // The error names only the first word, so "answer-pms maybe" gives "error unknown
            // command answer-pms".
            QCOMPARE(l_bob.WaitForPrefix("error", l_from), "error unknown command " + l_bad.split(' ').first());
        }

        // Quit returns the node's exit code, which must be 0.
        QCOMPARE(l_alice.Quit(), 0);
        QCOMPARE(l_bob.Quit(), 0);
    }

    // A search of one engine reaches another engine's share through the double's
    // relay, and the answer comes back to the searcher over a peer link.
    void engineNodeSearchFindsAnotherNodesFile()
    {
        TwoNodes l_nodes;
        // Only bob gets the "dnet" argument.
        QVERIFY(l_nodes.LogIn({"dnet"}));
        EngineNode& l_alice = l_nodes.m_alice;
        EngineNode& l_bob = l_nodes.m_bob;
        // bob shares a real folder: searches are answered from what was scanned.
        QTemporaryDir l_music;
        const QString l_albums = l_music.path() + "/Albums";
        QVERIFY(QDir().mkpath(l_albums));
        for (const char* lp_name : {"tune.mp3", "other.mp3"})
        {
            QFile l_file(l_albums + "/" + lp_name);
            QVERIFY(l_file.open(QIODevice::WriteOnly));
            // Each file gets 4096 zero bytes of content.
            l_file.write(QByteArray(4096, '\0'));
        }
        const qsizetype l_from = l_bob.Lines().size();
        l_bob.Command("share-folder " + l_albums.toUtf8());
        // "shared 2" counts the two scanned files; l_from keeps older "shared" lines from
        // counting.
        QCOMPARE(l_bob.WaitForPrefix("shared ", l_from), QByteArray("shared 2"));

        l_alice.Command("search tune");
        const QByteArray l_searching = l_alice.WaitForPrefix("searching ");
        QVERIFY(!l_searching.isEmpty());
        // mid(10) strips "searching ", leaving the token that ties bob's request to alice's
        // results.
        const QByteArray l_token = l_searching.mid(10);
        QVERIFY(l_bob.WaitForLine("signal DNetSearchRequest alice " + l_token + " tune"));
        // The line must end in 1: tune.mp3 matches and other.mp3 does not. All of alice's output
        // is shown on failure.
        QVERIFY2(l_alice.WaitForLine("signal SearchResults bob " + l_token + " 1"),
                 l_alice.Lines().join('\n').constData());

        QCOMPARE(l_alice.Quit(), 0);
        QCOMPARE(l_bob.Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHarnessPrograms)
#include "tst_harnessprograms.moc"
