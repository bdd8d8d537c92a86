#include <QtTest>
#include <QTemporaryDir>

#include "support/Deflate.h"
#include "support/LogCapture.h"
#include "support/StreamText.h"

#include "support/SharesScene.h"

#include "data/Log.h"

using namespace StreamText;

Q_DECLARE_METATYPE(FileInfoMap)

class TestShareList : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void message_data();
    void message();
    void logLine();

private:
    QTemporaryDir m_logDir;
    std::unique_ptr<SharesScene::Engine> mp_engine;
};

void TestShareList::initTestCase()
{
    // A folder that does not exist: the lines reach the sink only.
    SetLogFolder(m_logDir.path() + "/absent");
    mp_engine = std::make_unique<SharesScene::Engine>();
    QCOMPARE(sharedFoldersManager, mp_engine->mp_shares.get());
}

void TestShareList::cleanupTestCase()
{
    mp_engine.reset();
    QVERIFY(sharedFoldersManager == nullptr);
}

void TestShareList::message_data()
{
    QTest::addColumn<FileInfoMap>("shares");
    QTest::addColumn<QByteArray>("plain");

    QTest::newRow("nothing shared") << FileInfoMap() << U32(0) + U32(0);

    FileInfoMap l_one;
    l_one["Music"].insert(File("a.mp3", 5, "mp3", {{0, 320}, {2, 1}}));
    QTest::newRow("one file")
        << l_one << U32(1) + Str("Music") + U32(1) + Record("a.mp3", 5, "mp3", {{0, 320}, {2, 1}}) + U32(0);

    // Folders in byte order, files by name then size, an empty folder kept.
    FileInfoMap l_several;
    l_several["Music\\Z"].insert(File("b", 1));
    l_several["Music\\Z"].insert(File("a", 7));
    l_several["Music\\Z"].insert(File("a", 5));
    l_several["Empty"];
    l_several["Caf\xc3\xa9"].insert(File("\xc3\xa9t\xc3\xa9.flac", 0x100000000LL));
    QTest::newRow("several folders")
        << l_several
        << U32(3) + Str("Caf\xc3\xa9") + U32(1) + Record("\xc3\xa9t\xc3\xa9.flac", 0x100000000LL) + Str("Empty") + U32(0)
               + Str("Music\\Z") + U32(3) + Record("a", 5) + Record("a", 7) + Record("b", 1) + U32(0);
}

// The message is the code 5 and then exactly what compress2 at level 9 makes of the
// share list followed by the empty table.
void TestShareList::message()
{
    QFETCH(FileInfoMap, shares);
    QFETCH(QByteArray, plain);

    SharedFoldersManager& l_manager = *mp_engine->mp_shares;
    l_manager.SetSharedFiles(shares);

    MemStream l_message = l_manager.GetSharedFilesMessage("someone");
    QByteArray l_bytes = WrittenBytes(l_message);
    QCOMPARE(l_bytes.left(4), U32(5));
    bool l_ok = false;
    QCOMPARE(Uncompress(l_bytes.mid(4), l_ok), plain);
    QVERIFY(l_ok);
    QCOMPARE(l_bytes.mid(4), Deflate(plain));

    // Asking twice gives the same message.
    QCOMPARE(WrittenBytes(l_manager.GetSharedFilesMessage("other")), l_bytes);
}

// User names are Latin-1 bytes.
void TestShareList::logLine()
{
    LogCapture l_capture;
    SetLogSink(&l_capture);
    mp_engine->mp_shares->GetSharedFilesMessage("Jos\xe9 %2");
    SetLogSink(nullptr);

    QCOMPARE(l_capture.m_lines.size(), 1);
    const QString l_line = l_capture.m_lines[0];
    QVERIFY2(l_line.startsWith("Shared|["), qPrintable(l_line));
    QVERIFY2(l_line.endsWith(QString::fromLatin1("] Shared file list requested by user Jos\xe9 %2")), qPrintable(l_line));
}

QTEST_GUILESS_MAIN(TestShareList)
#include "tst_sharelist.moc"
