// The lines of the chat logs and the bound on a log: the decision where to cut is
// a function of the log's HTML alone.

#include "social/ChatLog.h"

#include <QApplication>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>

class TestChatLog : public QObject
{
    Q_OBJECT

private slots:
    void trimmed_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QString>("kept");
        const QString l_head(CHAT_LOG_CUT - 10, 'a');
        QTest::newRow("empty") << QString() << false << QString();
        QTest::newRow("at the bound") << QString(CHAT_LOG_MAX_HTML, 'b') << false << QString();
        // Past the bound: the first 50,000 go, then the rest of their line.
        const QString l_over = l_head + "0123456789cut\nkept" + QString(CHAT_LOG_MAX_HTML, 'c');
        QTest::newRow("one over") << (l_head + "0123456789cut\nkept" + QString(CHAT_LOG_MAX_HTML - CHAT_LOG_CUT - 7, 'c'))
                                  << true << "kept" + QString(CHAT_LOG_MAX_HTML - CHAT_LOG_CUT - 7, 'c');
        QTest::newRow("well over") << l_over << true << "kept" + QString(CHAT_LOG_MAX_HTML, 'c');
        // A line feed right at the cut ends the dropped part there.
        QTest::newRow("line feed at the cut") << (QString(CHAT_LOG_CUT, 'a') + "\nrest" + QString(CHAT_LOG_MAX_HTML, 'd')) << true
                                              << "rest" + QString(CHAT_LOG_MAX_HTML, 'd');
        // A line feed only inside the dropped part does not count.
        QTest::newRow("no line feed") << ("x\n" + QString(CHAT_LOG_MAX_HTML, 'e')) << true
                                      << QString(CHAT_LOG_MAX_HTML + 2 - CHAT_LOG_CUT, 'e');
    }

    void trimmed()
    {
        QFETCH(QString, html);
        QFETCH(bool, cut);
        QFETCH(QString, kept);
        const std::optional<QString> l_kept = TrimmedChatHtml(html);
        QCOMPARE(l_kept.has_value(), cut);
        if (cut)
            QCOMPARE(*l_kept, kept);
    }

    void lines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("html");
        // Escaped byte for byte, then read as UTF-8: the name too.
        QTest::newRow("received") << ReceivedChatLine("j\xc3\xb6rg", "<b>&</b>")
                                  << QString::fromUtf8("[<font color=\"blue\">j\xc3\xb6rg</font>] &lt;b&gt;&amp;&lt;/b&gt;");
        QTest::newRow("received link") << ReceivedChatLine("a", "http://a.b/?c=1&d=2")
                                       << "[<font color=\"blue\">a</font>] <a href=\"http://a.b/?c=1&amp;d=2\">http://a.b/?c=1&amp;d=2</a>";
        // Status lines are Latin-1: each byte one character.
        QTest::newRow("status") << StatusChatLine("caf\xc3\xa9 <x>") << QString::fromLatin1("* <font color=\"green\">caf\xc3\xa9 &lt;x&gt;</font>");
        // The own line is window text already.
        QTest::newRow("own") << OwnChatLine(QString::fromUtf8("\xc3\xa9mile"), "<i>") << QString::fromUtf8("[<font color=\"blue\">\xc3\xa9mile</font>] &lt;i&gt;");
    }

    void lines()
    {
        QFETCH(QString, line);
        QFETCH(QString, html);
        QCOMPARE(line, html);
    }

    // Appending past the bound keeps the log under it, with the newest line last and
    // updates on again.
    void appendStaysBounded()
    {
        QTextBrowser l_log;
        AppendChatLine(&l_log, ReceivedChatLine("a", "oldest"));
        const QString l_filler = ReceivedChatLine("a", std::string(500, 'z'));
        qsizetype l_largest = 0;
        for (int l_line = 0; l_line < 800; ++l_line)
        {
            AppendChatLine(&l_log, l_filler);
            l_largest = std::max(l_largest, l_log.document()->toHtml().size());
        }
        AppendChatLine(&l_log, ReceivedChatLine("a", "newest"));
        QVERIFY(l_largest <= CHAT_LOG_MAX_HTML + l_filler.size() + 200);
        QVERIFY(!l_log.toPlainText().contains("oldest"));
        QVERIFY(l_log.toPlainText().endsWith("[a] newest"));
        QVERIFY(l_log.updatesEnabled());
    }
};

QTEST_MAIN(TestChatLog)
#include "tst_chatlog.moc"
