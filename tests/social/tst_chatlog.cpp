// The lines of the chat logs and the bound on a log: the decision where to cut is
// a function of the log's HTML alone, and the length of that HTML is known line by
// line without writing the log out.

#include "support/ChatLogScene.h"

#include "social/ChatLog.h"
#include "social/ChatLogLength.h"

#include <QApplication>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QtTest>

using namespace ChatLogScene;

namespace
{
    // The length of the HTML of a paragraph holding a chat line of that many "x"
    // and no other text, as appended to that log.
    qsizetype GrowthOfXs(QTextBrowser* ip_log, int i_xs)
    {
        const qsizetype l_before = ip_log->document()->toHtml().size();
        ip_log->append(ReceivedChatLine("n", std::string(i_xs, 'x')));
        return ip_log->document()->toHtml().size() - l_before;
    }

    // The cut word for word: the log written out as HTML, cut, cleared and read back
    // in whole; the reference a log is held to. Whether it cut.
    bool AppendRebuilding(QTextBrowser* ip_log, const QString& i_line)
    {
        const std::optional<QString> l_kept = TrimmedChatHtml(ip_log->document()->toHtml());
        if (!l_kept)
        {
            ip_log->append(i_line);
            return false;
        }
        ip_log->setUpdatesEnabled(false);
        ip_log->clear();
        ip_log->append(*l_kept);
        ip_log->append(i_line);
        ip_log->setUpdatesEnabled(true);
        return true;
    }

    // Chat text of about that many bytes, hostile pieces among runs of up to
    // i_run bytes.
    std::string LongText(std::mt19937& io_random, std::size_t i_bytes, std::size_t i_run)
    {
        std::string l_text;
        while (l_text.size() < i_bytes)
            l_text += RandomText(io_random, 6) + std::string(io_random() % i_run, 'w');
        return l_text;
    }

    // How two logs differ as a user and the next line see them: their HTML, the
    // cursor and its formats, the view, undo; empty when they agree.
    QString Difference(QTextBrowser* ip_log, QTextBrowser* ip_reference)
    {
        const QString l_html = ip_log->document()->toHtml();
        if (l_html != ip_reference->document()->toHtml())
            return "HTML";
        const QTextCursor l_cursor = ip_log->textCursor();
        const QTextCursor l_reference = ip_reference->textCursor();
        if (l_cursor.position() != l_reference.position() || l_cursor.anchor() != l_reference.anchor())
            return QString("cursor %1-%2, reference %3-%4")
                .arg(l_cursor.anchor())
                .arg(l_cursor.position())
                .arg(l_reference.anchor())
                .arg(l_reference.position());
        // The next line takes this format; the paragraph formats show in the HTML.
        // Property by property: a kept line and the same line read back from HTML
        // can hold the same properties in another order, which == counts.
        if (l_cursor.charFormat().properties() != l_reference.charFormat().properties())
            return "cursor format";
        if (ip_log->document()->isUndoAvailable() || ip_reference->document()->isUndoAvailable()
            || ip_log->document()->isRedoAvailable() || ip_reference->document()->isRedoAvailable())
            return "undo";
        if (ip_log->document()->isModified() != ip_reference->document()->isModified())
            return "modified";
        const QScrollBar* lp_bar = ip_log->verticalScrollBar();
        const QScrollBar* lp_referenceBar = ip_reference->verticalScrollBar();
        if ((lp_bar->value() == lp_bar->maximum()) != (lp_referenceBar->value() == lp_referenceBar->maximum()))
            return QString("scroll %1/%2, reference %3/%4")
                .arg(lp_bar->value())
                .arg(lp_bar->maximum())
                .arg(lp_referenceBar->value())
                .arg(lp_referenceBar->maximum());
        if (!ip_log->updatesEnabled())
            return "updates off";
        return TrackedMismatch(ip_log, l_html.size());
    }
}

class TestChatLog : public QObject
{
    Q_OBJECT

private slots:
    void trimmed_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QString>("kept");
        const QString l_head(DEFAULT_CHAT_LOG_CUT - 10, 'a');
        QTest::newRow("empty") << QString() << false << QString();
        QTest::newRow("at the bound") << QString(DEFAULT_CHAT_LOG_MAX_HTML, 'b') << false << QString();
        // Past the bound: the first 50,000 go, then the rest of their line.
        const QString l_over = l_head + "0123456789cut\nkept" + QString(DEFAULT_CHAT_LOG_MAX_HTML, 'c');
        QTest::newRow("one over") << (l_head + "0123456789cut\nkept" + QString(DEFAULT_CHAT_LOG_MAX_HTML - DEFAULT_CHAT_LOG_CUT - 7, 'c'))
                                  << true << "kept" + QString(DEFAULT_CHAT_LOG_MAX_HTML - DEFAULT_CHAT_LOG_CUT - 7, 'c');
        QTest::newRow("well over") << l_over << true << "kept" + QString(DEFAULT_CHAT_LOG_MAX_HTML, 'c');
        // A line feed right at the cut ends the dropped part there.
        QTest::newRow("line feed at the cut") << (QString(DEFAULT_CHAT_LOG_CUT, 'a') + "\nrest" + QString(DEFAULT_CHAT_LOG_MAX_HTML, 'd')) << true
                                              << "rest" + QString(DEFAULT_CHAT_LOG_MAX_HTML, 'd');
        // A line feed only inside the dropped part does not count.
        QTest::newRow("no line feed") << ("x\n" + QString(DEFAULT_CHAT_LOG_MAX_HTML, 'e')) << true
                                      << QString(DEFAULT_CHAT_LOG_MAX_HTML + 2 - DEFAULT_CHAT_LOG_CUT, 'e');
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
        const LoweredBound l_bound;
        QTextBrowser l_log;
        AppendChatLine(&l_log, ReceivedChatLine("a", "oldest"));
        const QString l_filler = ReceivedChatLine("a", std::string(500, 'z'));
        qsizetype l_largest = 0;
        // About twice what the bound holds: several cuts.
        for (int l_line = 0; l_line < 100; ++l_line)
        {
            AppendChatLine(&l_log, l_filler);
            l_largest = std::max(l_largest, l_log.document()->toHtml().size());
        }
        AppendChatLine(&l_log, ReceivedChatLine("a", "newest"));
        QVERIFY(l_largest <= ChatLogMaxHtml() + l_filler.size() + 200);
        QVERIFY(!l_log.toPlainText().contains("oldest"));
        QVERIFY(l_log.toPlainText().endsWith("[a] newest"));
        QVERIFY(l_log.updatesEnabled());
    }

    // The log's length is known after every line, through two cuts after the log
    // was started again, whatever the lines hold and wherever the user clicked; the
    // whole log is written out only for its first line, after a change of font and
    // after a change made to the log by other means; a cut tells the length after it
    // or measures it.
    void trackedLength_data()
    {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<int>("pieces");
        QTest::newRow("short lines") << 1u << 5;
        QTest::newRow("long lines") << 2u << 30;
    }

    void trackedLength()
    {
        QFETCH(unsigned, seed);
        QFETCH(int, pieces);
        const LoweredBound l_bound;
        std::mt19937 l_random(seed);
        QTextBrowser l_log;
        int l_expectedMeasures = 1;
        int l_cutsSinceCleared = 0;
        qsizetype l_previous = 0;
        for (int l_line = 1; l_line <= 200 || l_cutsSinceCleared < 2; ++l_line)
        {
            switch (l_random() % 8)
            {
            case 0:
                AppendStatusLine(&l_log, StatusChatLine(RandomText(l_random, pieces)));
                break;
            case 1:
                AppendChatLine(&l_log, OwnChatLine(QString::fromUtf8(RandomText(l_random, 2)),
                                                   QString::fromUtf8(RandomText(l_random, pieces))));
                break;
            default:
                AppendChatLine(&l_log, ReceivedChatLine(RandomText(l_random, 2), RandomText(l_random, pieces)));
            }
            const qsizetype l_real = l_log.document()->toHtml().size();
            const QString l_mismatch = TrackedMismatch(&l_log, l_real);
            QVERIFY2(l_mismatch.isEmpty(), qPrintable(QString("line %1: %2").arg(l_line).arg(l_mismatch)));
            // A cut drops far more than any one line brings.
            if (l_real < l_previous)
            {
                ++l_cutsSinceCleared;
                ++l_expectedMeasures;
            }
            l_previous = l_real;

            // The user clicks into the log now and then: the next line takes the
            // formats of the paragraph clicked.
            if (l_random() % 30 == 0)
            {
                QTextCursor l_click(l_log.document());
                l_click.setPosition(int(l_random() % unsigned(l_log.document()->characterCount())));
                l_log.setTextCursor(l_click);
            }
            if (l_line == 100)
            {
                QFont l_font = l_log.font();
                l_font.setPointSize(l_font.pointSize() + 3);
                l_font.setItalic(true);
                l_log.setFont(l_font);
                ++l_expectedMeasures;
            }
            // Changes that are not lines: a paragraph of someone else's, and a log
            // emptied and started again.
            if (l_line == 150)
            {
                l_log.append("<i>not a line</i>");
                ++l_expectedMeasures;
            }
            if (l_line == 200)
            {
                l_log.clear();
                l_previous = 0;
                l_cutsSinceCleared = 0;
                ++l_expectedMeasures;
            }
        }
        QCOMPARE(ChatLogLength::Of(&l_log)->FullMeasures() + ChatLogLength::Of(&l_log)->Cuts(), l_expectedMeasures);
    }

    // However the log is cut, it ends up as the cut word for word leaves it: the same
    // HTML and length, cursor, formats and view, after every line, through many cuts
    // with lines of any content and size, clicks, scrolling, a change of font, a log
    // started again with a line longer than the cut and paragraphs that are not
    // lines.
    void cutAsRebuilt_data()
    {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<int>("steps");
        QTest::newRow("seed 11") << 11u << 200;
        QTest::newRow("seed 12") << 12u << 200;
        QTest::newRow("seed 13") << 13u << 200;
    }

    void cutAsRebuilt()
    {
        QFETCH(unsigned, seed);
        QFETCH(int, steps);
        // A twenty-fifth of the real bound: a cut every few steps.
        const LoweredBound l_bound(25);
        // Line sizes as the real bound sees them: a run of a line is under a tenth of
        // the cut, a long line longer than the cut, the line a log starts again with
        // longer than the bound.
        const std::size_t l_run = std::size_t(ChatLogCut()) * 2 / 25;
        const std::size_t l_usual = std::size_t(ChatLogCut()) / 25;
        const std::size_t l_long = std::size_t(ChatLogCut());
        const std::size_t l_huge = std::size_t(ChatLogMaxHtml() + ChatLogCut() / 5);
        std::mt19937 l_random(seed);
        QTextBrowser l_log;
        QTextBrowser l_reference;
        // On show, so that the views scroll.
        for (QTextBrowser* lp_log : {&l_log, &l_reference})
        {
            lp_log->resize(400, 300);
            lp_log->show();
        }
        // What happens at a step of its own, as a share of the run: a burst of
        // clicks, the log started again, a change of font, a paragraph that is not a
        // line, the log started again.
        const int l_clicks = steps / 5;
        const int l_restart = steps * 2 / 5;
        const int l_fontChange = steps / 2;
        const int l_notALine = steps * 3 / 5;
        int l_cuts = 0;
        for (int l_step = 1; l_step <= steps; ++l_step)
        {
            const unsigned l_kind = l_random() % 100;
            const std::string l_name = RandomText(l_random, 2);
            if (l_kind < 8)
            {
                const QString l_line = StatusChatLine(RandomText(l_random, 30));
                AppendStatusLine(&l_log, l_line);
                l_reference.append(l_line);
            }
            else if (l_kind < 12 || (l_kind < 50 && l_step > l_clicks && l_step < l_clicks + 10))
            {
                // Clicked or selected somewhere, and scrolled anywhere.
                const int l_end = l_log.document()->characterCount() - 1;
                const int l_anchor = int(l_random() % unsigned(l_end + 1));
                const int l_position = l_random() % 2 == 0 ? l_anchor : int(l_random() % unsigned(l_end + 1));
                for (QTextBrowser* lp_log : {&l_log, &l_reference})
                {
                    QTextCursor l_click(lp_log->document());
                    l_click.setPosition(l_anchor);
                    l_click.setPosition(l_position, QTextCursor::KeepAnchor);
                    lp_log->setTextCursor(l_click);
                }
                const int l_scroll = int(l_random() % 1000);
                for (QTextBrowser* lp_log : {&l_log, &l_reference})
                    lp_log->verticalScrollBar()->setValue(lp_log->verticalScrollBar()->maximum() * l_scroll / 1000);
            }
            else
            {
                std::size_t l_bytes = l_random() % 3 == 0 ? 20 : l_usual;
                if (l_kind < 14)
                    l_bytes = l_long + l_random() % (l_long * 8 / 5);
                const std::string l_text = LongText(l_random, l_random() % l_bytes, l_run);
                const QString l_line = l_kind < 20 ? OwnChatLine(QString::fromUtf8(l_name), QString::fromUtf8(l_text))
                                                   : ReceivedChatLine(l_name, l_text);
                AppendChatLine(&l_log, l_line);
                if (AppendRebuilding(&l_reference, l_line))
                    ++l_cuts;
            }
            const QString l_difference = Difference(&l_log, &l_reference);
            QVERIFY2(l_difference.isEmpty(), qPrintable(QString("step %1: %2").arg(l_step).arg(l_difference)));

            if (l_step == l_fontChange)
            {
                QFont l_font = l_log.font();
                l_font.setPointSize(l_font.pointSize() + 2);
                l_font.setBold(true);
                l_log.setFont(l_font);
                l_reference.setFont(l_font);
            }
            // Paragraphs that are not lines, which the log keeps until they are cut.
            if (l_step == l_notALine)
            {
                l_log.append("<pre>not  a line</pre>");
                l_reference.append("<pre>not  a line</pre>");
            }
            // Started again, with a line longer than the cut: the next cut ends inside it.
            if (l_step % l_restart == 0)
            {
                l_log.clear();
                l_reference.clear();
                const QString l_hugeLine = ReceivedChatLine(l_name, LongText(l_random, l_huge, l_run));
                AppendChatLine(&l_log, l_hugeLine);
                AppendRebuilding(&l_reference, l_hugeLine);
            }
        }
        // Most cuts delete paragraphs; a cut inside the long line, or while the
        // spaced paragraph is kept, rebuilds the log.
        const int l_deleting = ChatLogLength::Of(&l_log)->Cuts();
        QVERIFY2(l_deleting >= 10 && l_deleting < l_cuts, qPrintable(QString("%1 of %2").arg(l_deleting).arg(l_cuts)));
    }

    // A flood of lines each with a link of its own: a document keeps every format it
    // was given until it is cleared, and the log forgets those of the lines it
    // dropped often enough that they stay a few times what the kept lines hold.
    void droppedFormatsForgotten()
    {
        // A twenty-fifth of the real bound: the cuts between two rebuilds take some
        // 150 lines.
        const LoweredBound l_bound(25);
        QTextBrowser l_log;
        qsizetype l_most = 0;
        for (int l_line = 0; l_line < 480; ++l_line)
        {
            AppendChatLine(&l_log, ReceivedChatLine("a", "http://x.example/" + std::to_string(l_line) + "/" + std::string(200, 'p')));
            if (l_line % 4 == 0)
                l_most = std::max(l_most, l_log.document()->allFormats().size());
        }
        // About 14 lines are kept at a time, with a link each.
        QVERIFY2(l_most < 240, qPrintable(QString::number(l_most)));
    }

    // The bound is on the HTML length as the log knows it line by line: a log of
    // exactly the bound takes one more line whole, one character more is cut first.
    // The real bound, reached with a few long lines.
    void boundEdge_data()
    {
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<bool>("cut");
        QTest::newRow("at the bound") << DEFAULT_CHAT_LOG_MAX_HTML << false;
        QTest::newRow("one over") << DEFAULT_CHAT_LOG_MAX_HTML + 1 << true;
    }

    void boundEdge()
    {
        QFETCH(qsizetype, length);
        QFETCH(bool, cut);
        QTextBrowser l_log;
        AppendChatLine(&l_log, ReceivedChatLine("a", "oldest & first"));
        AppendStatusLine(&l_log, StatusChatLine("caf\xc3\xa9"));
        std::mt19937 l_random(3);
        // Long lines until the last stretch, which is too short for a line of
        // unknown length: lines of a few pieces fill it.
        for (qsizetype l_size = l_log.document()->toHtml().size(); l_size < length - 3000;
             l_size = l_log.document()->toHtml().size())
        {
            const qsizetype l_run = std::clamp<qsizetype>(length - 6000 - l_size, 0, 40000);
            AppendChatLine(&l_log, ReceivedChatLine("j\xc3\xb6rg", RandomText(l_random, 8) + std::string(std::size_t(l_run), 'y')));
        }
        // A line of n "x" grows the log by n and a constant; the last one fills it
        // up to the length wanted.
        QTextBrowser l_probe;
        l_probe.append("first");
        const qsizetype l_constant = GrowthOfXs(&l_probe, 100) - 100;
        const qsizetype l_xs = length - l_log.document()->toHtml().size() - l_constant;
        AppendChatLine(&l_log, ReceivedChatLine("n", std::string(std::size_t(l_xs), 'x')));
        QCOMPARE(l_log.document()->toHtml().size(), length);
        QVERIFY(TrackedMismatch(&l_log).isEmpty());

        AppendChatLine(&l_log, ReceivedChatLine("a", "newest"));
        QCOMPARE(!l_log.toPlainText().contains("oldest & first"), cut);
        QVERIFY(l_log.toPlainText().endsWith("[a] newest"));
        QVERIFY(TrackedMismatch(&l_log).isEmpty());
    }
};

QTEST_MAIN(TestChatLog)
#include "tst_chatlog.moc"
