// Distributed-network nodes in separate processes (the helper program engine_node
// with its node and shared folders) linked over loopback by the possible parents
// that the server double proposes, and a searching user played by the test: it
// opens a messaging link to every node, has the server send a search to the root,
// and reads the search replies (code 9) that come back. A tree A <- B <- C answers
// once per node and reports the loss of its root; two nodes that are each other's
// parent candidate and child answer each search once.

#include <QtTest>

#include "support/DNetScene.h"
#include "support/Deflate.h"
#include "support/EngineNode.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include <QTemporaryDir>

#include <map>
#include <memory>

namespace
{
    constexpr quint32 kLoopback = 0x7F000001;

    // The plain payload, or nothing when it does not inflate.
    QByteArray Uncompress(const QByteArray& i_stream)
    {
        bool l_ok = false;
        QByteArray l_plain = ::Uncompress(i_stream, l_ok, 1024 * 1024);
        return l_ok ? l_plain : QByteArray();
    }
}

class TestDNetTree : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::map<QByteArray, std::unique_ptr<EngineNode>> m_nodes;
    // The searching user's messaging link to each node.
    std::map<QByteArray, std::unique_ptr<RawPeer>> m_seeker;

    // Each node shares its own folder here.
    QTemporaryDir m_dir;

    EngineNode& Node(const QByteArray& i_user) { return *m_nodes.at(i_user); }

    // The file each node shares, as its replies name it.
    QString SharedFile(const QByteArray& i_user) const
    {
        const QString l_user = QString::fromLatin1(i_user);
        return QString(m_dir.path() + "/" + l_user + "/Music/Beatles/" + l_user + "-Help.mp3").replace('/', '\\');
    }

    void StartNode(const QByteArray& i_user)
    {
        auto lp_node = std::make_unique<EngineNode>(i_user);
        QVERIFY(lp_node->Start(mp_double->Address(), 20000, {"dnet"}));
        lp_node->Command("login");
        QVERIFY(lp_node->WaitForLine("logged-in"));
        const QString l_file = m_dir.path() + "/" + QString::fromLatin1(i_user) + "/Music/Beatles/" + QString::fromLatin1(i_user) + "-Help.mp3";
        QVERIFY(QDir().mkpath(QFileInfo(l_file).absolutePath()));
        QFile l_out(l_file);
        QVERIFY(l_out.open(QIODevice::WriteOnly) && l_out.write(QByteArray(1000, '\x11')) == 1000);
        l_out.close();
        lp_node->Command("share-folder " + (m_dir.path() + "/" + QString::fromLatin1(i_user)).toUtf8());
        QVERIFY(lp_node->WaitForLine("shared 1"));
        auto lp_seeker = std::make_unique<RawPeer>();
        QVERIFY(lp_seeker->Connect(lp_node->Port()));
        lp_seeker->Write(RawPeer::InitPeer("seeker", "P"));
        QVERIFY(lp_node->WaitForLine("log 1 Accepted messaging connection to user seeker"));
        m_seeker[i_user] = std::move(lp_seeker);
        m_nodes[i_user] = std::move(lp_node);
    }

    // The server proposes i_parent to i_user, which links to it as a candidate and
    // becomes its child.
    void Propose(const QByteArray& i_user, const QByteArray& i_parent)
    {
        const int l_childLinks = Node(i_parent).LinesAfter("dnet").count("1 Child connection accepted from " + i_user);
        QVERIFY(mp_double->SendToUser(i_user, ServerCode::DNetPossibleParents,
                                      WireWriter().UInt32(1).String(i_parent).UInt32(kLoopback).UInt32(Node(i_parent).Port()).Bytes()));
        QVERIFY(Node(i_user).WaitForLine("dnet 1 Parent connection to user " + i_parent + " accepted"));
        QVERIFY(Node(i_parent).WaitForLine("dnet 1 Child connection accepted from " + i_user, l_childLinks + 1));
    }

    bool Search(const QByteArray& i_root, quint32 i_token)
    {
        return mp_double->SendToUser(i_root, ServerCode::DNetMessage, DNetScene::Search("seeker", i_token, "beatles help")) != 0;
    }

    // Every search reply a node has sent the seeker, as "USER TOKEN FILE ...".
    QStringList Replies(const QByteArray& i_node)
    {
        QStringList l_replies;
        FrameAssembler l_assembler;
        l_assembler.Append(m_seeker.at(i_node)->Received());
        WireFrame l_frame;
        while (l_assembler.Next(l_frame))
        {
            if (l_frame.code != 9)
            {
                l_replies << QString("code %1").arg(l_frame.code);
                continue;
            }
            WireReader l_reader(Uncompress(l_frame.Payload()));
            const QByteArray l_user = l_reader.String();
            const quint32 l_token = l_reader.UInt32();
            QString l_reply = QString::fromLatin1(l_user) + " " + QString::number(l_token);
            const quint32 l_count = l_reader.UInt32();
            for (quint32 l_file = 0; l_file < l_count && l_reader.Ok(); ++l_file)
            {
                l_reader.UInt8();
                l_reply += " " + QString::fromLatin1(l_reader.String());
                l_reader.Int64();
                l_reader.String();
                const quint32 l_pairs = l_reader.UInt32();
                for (quint32 l_pair = 0; l_pair < l_pairs; ++l_pair)
                    l_reader.Int64();
            }
            l_replies << l_reply;
        }
        return l_replies;
    }

    bool WaitForReplies(const QByteArray& i_node, quint32 i_token)
    {
        const QString l_prefix = QString::fromLatin1(i_node) + " " + QString::number(i_token) + " ";
        return QTest::qWaitFor(
            [&] {
                for (const QString& l_reply : Replies(i_node))
                    if (l_reply.startsWith(l_prefix))
                        return true;
                return false;
            }, kPatientWaitMs);
    }

    QStringList Reports(const QByteArray& i_user, qsizetype i_from)
    {
        QStringList l_reports;
        const QList<WireFrame>& l_frames = mp_double->Frames();
        for (qsizetype l_index = i_from; l_index < l_frames.size(); ++l_index)
        {
            const WireFrame& l_frame = l_frames[l_index];
            if (mp_double->Session(l_frame.session)->user != i_user)
                continue;
            WireReader l_reader = l_frame.Reader();
            if (l_frame.code == 71)
                l_reports << QString("71 %1").arg(l_reader.UInt8());
            else if (l_frame.code == 126)
                l_reports << QString("126 %1").arg(l_reader.Int32());
            else if (l_frame.code == 127)
                l_reports << "127 " + QString::fromLatin1(l_reader.String());
        }
        return l_reports;
    }

private slots:
    void init()
    {
        mp_double = std::make_unique<ServerDouble>();
    }

    void cleanup()
    {
        for (auto& l_entry : m_nodes)
            QCOMPARE(l_entry.second->Quit(), 0);
        m_nodes.clear();
        m_seeker.clear();
        mp_double.reset();
    }

    void tree()
    {
        for (const QByteArray& l_user : {QByteArray("a"), QByteArray("b"), QByteArray("c")})
            StartNode(l_user);
        Propose("b", "a");
        Propose("c", "b");

        QVERIFY(Search("a", 77));
        for (const QByteArray& l_user : {QByteArray("a"), QByteArray("b"), QByteArray("c")})
        {
            QVERIFY2(WaitForReplies(l_user, 77), l_user.constData());
            QCOMPARE(Replies(l_user), QStringList{QString::fromLatin1(l_user) + " 77 " + SharedFile(l_user)});
        }
        QCOMPARE(Node("a").DNetState(), QString("children=b"));
        QCOMPARE(Node("b").DNetState(), QString("parent=a leader= children=c"));
        QCOMPARE(Node("c").DNetState(), QString("parent=b leader="));
        QCOMPARE(Node("b").Signals(), QStringList{"DNetSearchRequest seeker 77 beatles help"});

        // The root goes away: its child reports the loss, the grandchild keeps its parent.
        // What b told the server when it took its parent is in before the count starts.
        QVERIFY(mp_double->Sync(mp_double->SessionOfUser("b"), 1));
        const qsizetype l_from = mp_double->Frames().size();
        QCOMPARE(Node("a").Quit(), 0);
        m_nodes.erase("a");
        QVERIFY(Node("b").WaitForLine("dnet 1 Parent socket closed"));
        QVERIFY(QTest::qWaitFor([&] { return Reports("b", l_from).size() >= 3; }, kPatientWaitMs));
        QCOMPARE(Reports("b", l_from), QStringList({"71 1", "127 ", "126 -1"}));
        QCOMPARE(Node("b").DNetState(), QString("children=c"));
        QCOMPARE(Node("c").DNetState(), QString("parent=b leader="));
    }

    // a and b propose each other: each is the other's candidate and child. No
    // search may go round between them: every node answers every search once,
    // counted after later searches through both nodes have been answered.
    void cycle()
    {
        StartNode("a");
        StartNode("b");
        Propose("a", "b");
        Propose("b", "a");

        QVERIFY(Search("a", 1));
        QVERIFY(Search("b", 2));
        QVERIFY(Search("a", 3));
        QVERIFY(Search("b", 4));
        for (const QByteArray& l_user : {QByteArray("a"), QByteArray("b")})
            for (quint32 l_token : {3u, 4u})
                QVERIFY(WaitForReplies(l_user, l_token));
        for (const QByteArray& l_user : {QByteArray("a"), QByteArray("b")})
        {
            const QString l_file = " " + SharedFile(l_user);
            const QString l_name = QString::fromLatin1(l_user);
            QStringList l_expected;
            for (int l_token = 1; l_token <= 4; ++l_token)
                l_expected << l_name + " " + QString::number(l_token) + l_file;
            QStringList l_replies = Replies(l_user);
            l_replies.sort();
            QCOMPARE(l_replies, l_expected);
        }
        QCOMPARE(Node("a").DNetState(), QString("candidates=b children=b"));
        QCOMPARE(Node("b").DNetState(), QString("candidates=a children=a"));
    }
};

QTEST_GUILESS_MAIN(TestDNetTree)
#include "tst_dnettree.moc"
