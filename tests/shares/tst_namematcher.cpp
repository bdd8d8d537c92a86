/*
 * Checks NameMatcher's AnyIn and AllIn against an answer worked out by brute force with
 * std::string::find over each text, row by row, and also checks a matcher built from no texts.
 * Texts pass through Latin-1 into a std::set, so the matcher and the reference see the same
 * deduplicated bytes.
 */
#include <QtTest>

#include "shares/NameMatcher.h"

// The one-pass matcher against the plain substring search it stands for, on texts
// that overlap, nest and share prefixes and suffixes.
class TestNameMatcher : public QObject
{
    Q_OBJECT

private slots:
    void matches_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QByteArray>("name");

        const QStringList l_classic{"he", "she", "his", "hers"};
        QTest::newRow("suffix of a longer text") << l_classic << QByteArray("ushers");
        QTest::newRow("none") << l_classic << QByteArray("xyz");
        // Only "bce" occurs in "abce", so AnyIn must be true and AllIn false.
        QTest::newRow("only through a fail link") << QStringList{"abcd", "bce"} << QByteArray("abce");
        QTest::newRow("nested") << QStringList{"a", "aa", "aaa"} << QByteArray("aa");
        QTest::newRow("all nested") << QStringList{"a", "aa", "aaa"} << QByteArray("xaaax");
        QTest::newRow("case counts") << QStringList{"Live"} << QByteArray("live at leeds");
        // An empty name contains neither text, so both answers are false.
        QTest::newRow("empty name") << QStringList{"x"} << QByteArray();
        QTest::newRow("bytes above 0x7f") << QStringList{QString::fromLatin1("\xc3\xa9"), "t"} << QByteArray("\xc3\xa9t\xc3\xa9");
        QStringList l_many;
        // The texts are w0, w7 … w3493. Since 343 is 7*49, "w343" is one of them, while 344 is no
        // multiple of 7.
        for (int l_index = 0; l_index < 500; ++l_index)
            l_many << QString("w%1").arg(l_index * 7);
        QTest::newRow("many, one present") << l_many << QByteArray("a w343 b");
        QTest::newRow("many, none present") << l_many << QByteArray("a w344 b");
    }

    void matches()
    {
        QFETCH(QStringList, texts);
        QFETCH(QByteArray, name);
        std::set<std::string> l_texts;
        for (const QString& l_text : texts)
            l_texts.insert(l_text.toLatin1().toStdString());
        bool l_any = false;
        // AllIn starts true, so a set with no texts counts as all found, which is what noTexts
        // expects as well.
        bool l_all = true;
        for (const std::string& l_text : l_texts)
        {
            const bool l_in = name.toStdString().find(l_text) != std::string::npos;
            l_any = l_any || l_in;
            l_all = l_all && l_in;
        }
        const NameMatcher l_matcher(l_texts);
        QCOMPARE(l_matcher.AnyIn(name.toStdString()), l_any);
        QCOMPARE(l_matcher.AllIn(name.toStdString()), l_all);
    }

    void noTexts()
    {
        const NameMatcher l_matcher({});
        QVERIFY(l_matcher.Empty());
        QVERIFY(!l_matcher.AnyIn("abc"));
        QVERIFY(l_matcher.AllIn("abc"));
    }
};

QTEST_GUILESS_MAIN(TestNameMatcher)
#include "tst_namematcher.moc"
