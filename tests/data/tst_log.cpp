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

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
