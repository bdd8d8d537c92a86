/*
 * Checks how SearchParser splits a search text into three token sets: whole words to include,
 * parts to match (a leading star), and excluded words (a leading minus). Each data row gives the
 * raw bytes, the value SetSearchText must return, and each set joined by "|". tokenize runs one
 * row on a fresh parser and compares all four. setsAccumulate reuses one parser to show that the
 * sets survive later calls. The rows expect false both for texts with nothing to include and for
 * texts ending in a bare marker, even when other tokens were kept.
 */
#include <QtTest>

#include "shares/SearchParser.h"

namespace
{
    // Builds the form the expected columns use, with tokens in the set's own iteration order
    // joined by "|", so {"love","song"} gives "love|song" and an empty set gives "". Each byte
    // becomes one Latin-1 character, so bytes above 0x7f pass through unchanged.
    QString Join(const SearchParser::TokenSet& i_set)
    {
        QStringList l_tokens;
        for (const std::string& l_token : i_set)
            l_tokens << QString::fromLatin1(l_token.data(), qsizetype(l_token.size()));
        return l_tokens.join('|');
    }
}

class TestSearchParser : public QObject
{
    Q_OBJECT

private slots:
    void tokenize_data()
    {
        // Bytes rather than a QString, so tabs and bytes above 0x7f reach the parser exactly as
        // written.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("excluded");

        QTest::newRow("two words") << QByteArray("love song") << true << "love|song" << "" << "";
        QTest::newRow("an excluded word") << QByteArray("love -live") << true << "love" << "" << "live";
        QTest::newRow("only excluded") << QByteArray("-live") << false << "" << "" << "live";
        QTest::newRow("a part of the name") << QByteArray("*ove") << true << "" << "ove" << "";
        QTest::newRow("quoted words") << QByteArray("\"best of\" queen") << true << "best of|queen" << "" << "";
        QTest::newRow("an excluded quoted part") << QByteArray("a -\"x y\"") << true << "a" << "" << "x y";
        // The scan goes on right after the closing quote, without a blank.
        QTest::newRow("text after a closing quote") << QByteArray("\"ab\"cd") << true << "ab|cd" << "" << "";
        QTest::newRow("an unclosed quote runs to the end") << QByteArray("a \"b c") << true << "a|b c" << "" << "";
        // "-" is looked at before "*".
        QTest::newRow("minus before star") << QByteArray("-*x y") << true << "y" << "" << "*x";
        QTest::newRow("tabs separate") << QByteArray("\tone\t\ttwo\t") << true << "one|two" << "" << "";
        QTest::newRow("a tab inside quotes stays") << QByteArray("\"a\tb\"") << true << "a\tb" << "" << "";
        QTest::newRow("case is kept") << QByteArray("Love love") << true << "Love|love" << "" << "";
        // Each set holds a token once, so repeats of "a" and "*b" collapse to one entry each.
        QTest::newRow("duplicates once") << QByteArray("a a *b *b") << true << "a" << "b" << "";
        QTest::newRow("trailing minus") << QByteArray("a -") << false << "a" << "" << "";
        QTest::newRow("trailing star") << QByteArray("a *") << false << "a" << "" << "";
        QTest::newRow("empty quotes") << QByteArray("a \"\"") << false << "a" << "" << "";
        QTest::newRow("minus then blank") << QByteArray("- a") << false << "" << "" << "";
        QTest::newRow("a quote inside a word") << QByteArray("x ab\"c") << false << "x" << "" << "";
        QTest::newRow("empty") << QByteArray("") << false << "" << "" << "";
        QTest::newRow("blanks") << QByteArray(" \t ") << false << "" << "" << "";
        // The expected text is made with fromLatin1 from the same bytes, matching Join's
        // byte-per-character mapping, so the two bytes compare as two characters and are not
        // decoded as UTF-8.
        QTest::newRow("bytes above 0x7f kept") << QByteArray("\xc3\x9c" "ber") << true << QString::fromLatin1("\xc3\x9c" "ber") << "" << "";
    }

    void tokenize()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, result);
        SearchParser l_parser;
        // toStdString keeps every byte of the row, tabs included, for the parser.
        QCOMPARE(l_parser.SetSearchText(text.toStdString()), result);
        QTEST(Join(l_parser.GetIncludedTokenSet()), "plain");
        QTEST(Join(l_parser.GetIncludedPartTokenSet()), "part");
        QTEST(Join(l_parser.GetExcludedTokenSet()), "excluded");
    }

    // The sets keep what earlier texts gave.
    void setsAccumulate()
    {
        SearchParser l_parser;
        // "-x" alone gives false, but x is still kept in the excluded set.
        QVERIFY(!l_parser.SetSearchText("-x"));
        QVERIFY(l_parser.SetSearchText("*y"));
        // The "only excluded" row gives false for a lone "-live", yet "-z" gives true here,
        // because the part token y kept from the previous call is still in its set.
        QVERIFY(l_parser.SetSearchText("-z"));
        QCOMPARE(Join(l_parser.GetIncludedPartTokenSet()), QString("y"));
        QCOMPARE(Join(l_parser.GetExcludedTokenSet()), QString("x|z"));
    }
};

QTEST_GUILESS_MAIN(TestSearchParser)
#include "tst_searchparser.moc"
