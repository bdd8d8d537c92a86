#include <QtTest>
#include <QTemporaryDir>

#include "data/Log.h"
#include "support/LogCapture.h"

namespace
{
    // The stamp between "[" and "] " parsed back, within the window of the call.
    bool StampWithin(const QString& i_line, const QDateTime& i_before, const QDateTime& i_after)
    {
        QDateTime l_stamp = StampOfLogLine(i_line);
        return l_stamp.isValid() && l_stamp >= i_before.addMSecs(-i_before.time().msec()) && l_stamp <= i_after;
    }
}

class TestLog : public QObject
{
    Q_OBJECT
private slots:
    void fileTextAndIndentation();
    void missingFolderIsNeverCreated();
    void longTextCut_data();
    void longTextCut();
    void utf8TextCut_data();
    void utf8TextCut();
};

void TestLog::fileTextAndIndentation()
{
    QTemporaryDir l_dir;
    SetLogFolder(l_dir.path());
    LogCapture l_capture;
    SetLogSink(&l_capture);

    QDateTime l_before = QDateTime::currentDateTime();
    Log("server", 1, "first");
    Log("server", 2, "second");
    Log("server", 3, "x");
    Log("server", 0, "zero");
    Log("Server", 1, "other case");
    Log("server", 1, QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac"));
    QDateTime l_after = QDateTime::currentDateTime();
    SetLogSink(nullptr);

    QStringList l_lines = ReadLogFile(l_dir.path() + "/server.log");
    QCOMPARE(l_lines.size(), 7); // six lines and the empty text after the last LF
    QVERIFY(l_lines[0].startsWith("* Logging started at "));
    QCOMPARE(l_lines[0].mid(21), l_lines[1].mid(1, l_lines[1].indexOf(']') - 1));
    QStringList l_texts;
    for (int l_i = 1; l_i < 6; ++l_i)
    {
        QVERIFY2(StampWithin(l_lines[l_i], l_before, l_after), qPrintable(l_lines[l_i]));
        l_texts << TextOfLogLine(l_lines[l_i]);
    }
    QCOMPARE(l_texts, QStringList() << " first" << "    second" << "       x" << " zero" << QString::fromLatin1(" caf\xe9 ?"));
    QCOMPARE(l_lines[6], QString());

    // Areas that differ in case are separate areas, each with its own header.
    QStringList l_other = ReadLogFile(l_dir.path() + "/Server.log");
    QCOMPARE(l_other.size(), 3);
    QVERIFY(l_other[0].startsWith("* Logging started at "));
    QVERIFY(l_other[1].endsWith("] other case"));

    QCOMPARE(l_capture.m_lines.size(), 6);
    QVERIFY(l_capture.m_lines[2].startsWith("server|["));
    QVERIFY(l_capture.m_lines[2].endsWith("]       x"));
    QVERIFY(l_capture.m_lines[4].startsWith("Server|"));
}

void TestLog::missingFolderIsNeverCreated()
{
    QTemporaryDir l_dir;
    QString l_missing = l_dir.path() + "/no-such-folder";
    SetLogFolder(l_missing);
    // Nothing takes the line: no sink, no folder.
    QVERIFY(!LogIsTaken());
    Log("Search", 1, "goes nowhere");
    SetLogFolder(l_dir.path());
    QVERIFY(LogIsTaken());
    Log("Search", 1, "to the file");
    QStringList l_search = ReadLogFile(l_dir.path() + "/Search.log");
    // The area's first line of the run went nowhere: no run header now.
    QCOMPARE(l_search.size(), 2);
    QVERIFY(l_search[0].endsWith("] to the file"));
    SetLogFolder(l_missing);
    LogCapture l_capture;
    SetLogSink(&l_capture);
    Log("Peer Messenger", 1, "only in the view");
    SetLogSink(nullptr);
    QCOMPARE(l_capture.m_lines.size(), 1);
    QVERIFY(!QFileInfo::exists(l_missing));

    // No sink at all: the file still gets the line, nothing crashes.
    SetLogFolder(l_dir.path());
    Log("Peer Messenger", 1, "headless");
    QStringList l_lines = ReadLogFile(l_dir.path() + "/Peer Messenger.log");
    // The area already started in this run (its first line went to the view only).
    QCOMPARE(l_lines.size(), 2);
    QVERIFY(l_lines[0].endsWith("] headless"));
}

namespace
{
    const QString SMILE = QString::fromUtf8("\xf0\x9f\x98\x80"); // one character, two UTF-16 units

    QString Repeated(const QString& i_piece, int i_times)
    {
        return i_piece.repeated(i_times);
    }

    // Where a pair of surrogates is split; empty when none is.
    QString SplitPair(const QString& i_text)
    {
        for (qsizetype l_at = 0; l_at < i_text.size(); ++l_at)
            if ((i_text[l_at].isHighSurrogate() && (l_at + 1 == i_text.size() || !i_text[l_at + 1].isLowSurrogate()))
                || (i_text[l_at].isLowSurrogate() && (l_at == 0 || !i_text[l_at - 1].isHighSurrogate())))
                return QString("half a pair at %1").arg(l_at);
        return QString();
    }
}

// A text past the bound keeps its start and a mark of its full length, the mark
// within the bound, and the tab and the file get the same cut line; a pair of
// surrogates at the cut stays whole or goes whole.
void TestLog::longTextCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    const QString l_mark1500 = "... [cut, 1,500 characters in all]";
    const qsizetype l_keep = MAXIMUM_LOG_TEXT_LENGTH - l_mark1500.size();
    QTest::newRow("at the bound") << Repeated("a", MAXIMUM_LOG_TEXT_LENGTH) << Repeated("a", MAXIMUM_LOG_TEXT_LENGTH);
    QTest::newRow("one past it") << Repeated("a", MAXIMUM_LOG_TEXT_LENGTH + 1)
                                 << Repeated("a", MAXIMUM_LOG_TEXT_LENGTH - 34) + "... [cut, 1,001 characters in all]";
    QTest::newRow("131,000 characters") << Repeated("b", 131000)
                                        << Repeated("b", MAXIMUM_LOG_TEXT_LENGTH - 36) + "... [cut, 131,000 characters in all]";
    QTest::newRow("a pair across the cut goes whole")
        << Repeated("a", int(l_keep) - 1) + SMILE + Repeated("z", int(1500 - l_keep - 1))
        << Repeated("a", int(l_keep) - 1) + l_mark1500;
    QTest::newRow("a pair just before the cut stays whole")
        << Repeated("a", int(l_keep) - 2) + SMILE + Repeated("z", int(1500 - l_keep))
        << Repeated("a", int(l_keep) - 2) + SMILE + l_mark1500;
    QTest::newRow("a pair just after the cut goes whole")
        << Repeated("a", int(l_keep)) + SMILE + Repeated("z", int(1500 - l_keep - 2))
        << Repeated("a", int(l_keep)) + l_mark1500;
    QTest::newRow("pairs only") << Repeated(SMILE, 750) << Repeated(SMILE, int(l_keep / 2)) + l_mark1500;
}

void TestLog::longTextCut()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QTemporaryDir l_dir;
    SetLogFolder(l_dir.path());
    LogCapture l_capture;
    SetLogSink(&l_capture);
    Log("Cut", 1, text);
    SetLogSink(nullptr);

    QCOMPARE(l_capture.m_lines.size(), 1);
    const QString l_line = l_capture.m_lines[0].section('|', 1);
    QVERIFY2(TextOfLogLine(l_line).size() <= MAXIMUM_LOG_TEXT_LENGTH + 1, qPrintable(QString("%1 characters").arg(TextOfLogLine(l_line).size())));
    QCOMPARE(SplitPair(l_line), QString());
    QCOMPARE(TextOfLogLine(l_line), " " + shown);
    QStringList l_file = ReadLogFile(l_dir.path() + "/Cut.log");
    QCOMPARE(l_file.last(), QString());
    QCOMPARE(l_file[l_file.size() - 2], QString::fromLatin1(l_line.toLatin1()));
}

// A text held as UTF-8 bytes behind a head: cut as Log would cut it, whole
// characters only, with the length in bytes in the mark; short texts stay whole.
void TestLog::utf8TextCut_data()
{
    QTest::addColumn<QString>("head");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    const QString l_head = "Message from bob: ";
    const QString l_mark = "... [cut, a text of 131,000 bytes]";
    const int l_room = int(MAXIMUM_LOG_TEXT_LENGTH - l_head.size() - l_mark.size());
    QTest::newRow("short") << l_head << QByteArray("caf\xc3\xa9 \xe2\x82\xac") << l_head + QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac");
    QTest::newRow("fits exactly") << l_head << QByteArray(MAXIMUM_LOG_TEXT_LENGTH - l_head.size(), 'x')
                                  << l_head + Repeated("x", int(MAXIMUM_LOG_TEXT_LENGTH - l_head.size()));
    QTest::newRow("131,000 one-byte characters") << l_head << QByteArray(131000, 'x') << l_head + Repeated("x", l_room) + l_mark;
    QTest::newRow("131,000 bytes of pairs") << l_head << QByteArray("\xf0\x9f\x98\x80").repeated(32750)
                                            << l_head + Repeated(SMILE, l_room / 2) + l_mark;
    QTest::newRow("131,000 bytes of one odd byte, then pairs")
        << l_head << "y" + QByteArray("\xf0\x9f\x98\x80").repeated(32749) + "zzz"
        << l_head + "y" + Repeated(SMILE, (l_room - 1) / 2) + l_mark;
    QTest::newRow("131,000 bytes of three-byte characters") << l_head << QByteArray("\xe2\x82\xac").repeated(43666) + "xx"
                                                            << l_head + Repeated(QString(QChar(0x20ac)), l_room) + l_mark;
    QTest::newRow("131,000 bytes that are no UTF-8") << l_head << QByteArray(131000, '\xff')
                                                     << l_head + Repeated(QString(QChar::ReplacementCharacter), l_room) + l_mark;
    const QString l_headMark = "... [cut, 2,000 characters and a text of 4 bytes]";
    QTest::newRow("a head past the bound") << Repeated("h", 2000) << QByteArray("tail")
                                           << Repeated("h", int(MAXIMUM_LOG_TEXT_LENGTH - l_headMark.size())) + l_headMark;
}

void TestLog::utf8TextCut()
{
    QFETCH(QString, head);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    const QString l_text = LogTextWithUtf8(head, bytes.toStdString());
    QVERIFY2(l_text.size() <= MAXIMUM_LOG_TEXT_LENGTH, qPrintable(QString("%1 characters").arg(l_text.size())));
    QCOMPARE(SplitPair(l_text), QString());
    QCOMPARE(l_text, expected);
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
