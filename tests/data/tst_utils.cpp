/*
 * Checks the string and path helpers from data/Utils.h against tables of inputs and expected
 * outputs. The helpers cover number text, bit reading, path splitting and normalising, duration
 * text, and HTML escaping and link marking. Each data function lists rows that the matching test
 * function fetches and passes to one helper. A row's name states the case, and its columns hold
 * the exact input and result. The last test chains EscapeHTML and ConvertLinks to check how the
 * two work together.
 */
#include <QtTest>

#include <climits>
#include <cstdint>

#include "data/Utils.h"

// Paths are written with raw literals so that a backslash in a case is one
// backslash in the text.
class TestUtils : public QObject
{
    Q_OBJECT
private slots:
    void toStringFormsEveryInstance()
    {
        // INT_MIN is written as -2147483647 - 1 because 2147483648 does not fit in int, so
        // -2147483648 would not be an int literal.
        QCOMPARE(ToString<int>(-2147483647 - 1), std::string("-2147483648"));
        QCOMPARE(ToString<int>(-5), std::string("-5"));
        QCOMPARE(ToString<int>(0), std::string("0"));
        // UINT_MAX must print as an unsigned value, not as -1.
        QCOMPARE(ToString<unsigned int>(4294967295u), std::string("4294967295"));
        QCOMPARE(ToString<long long>(0), std::string("0"));
        QCOMPARE(ToString<long long>(LLONG_MIN), std::string("-9223372036854775808"));
        QCOMPARE(ToString<long long>(1234567890123LL), std::string("1234567890123"));
        // Live-object addresses are 64-bit: they must not be cut to 32 bits.
        QCOMPARE(ToString<unsigned long long>(0x123456789ABCull), std::string("20015998343868"));
        QCOMPARE(ToString<quintptr>(quintptr(0x7FFF12345678ull)), std::string("140733498807928"));
        // All bits set is the largest quintptr, whose text depends on pointer width: 20 digits on
        // 64-bit and 10 on 32-bit.
        QCOMPARE(ToString<quintptr>(~quintptr(0)),
                 std::string(sizeof(quintptr) == 8 ? "18446744073709551615" : "4294967295"));
    }

    void toStringOfAddressReadsBackAsTheAddress()
    {
        int l_object = 0;
        const quintptr l_address = reinterpret_cast<quintptr>(&l_object);
        const QString l_text = QString::fromStdString(ToString(l_address));
        bool l_ok = false;
        // Reading the text back must give the exact address, so no digit may be lost or added.
        QCOMPARE(quintptr(l_text.toULongLong(&l_ok)), l_address);
        QVERIFY(l_ok);
    }

    void getBit_data()
    {
        QTest::addColumn<unsigned int>("value");
        QTest::addColumn<int>("bit");
        QTest::addColumn<bool>("expected");
        // Bits are numbered from 1 at the lowest: 0x80 is 1 shifted left by 7, so it is bit 8, not
        // bit 7.
        QTest::newRow("0x80 bit 8") << 0x80u << 8 << true;
        QTest::newRow("0x80 bit 7") << 0x80u << 7 << false;
        QTest::newRow("1 bit 1") << 1u << 1 << true;
        QTest::newRow("2 bit 1") << 2u << 1 << false;
        // Bit 32 is the top bit of a 32-bit value.
        QTest::newRow("top bit 32") << 0x80000000u << 32 << true;
        QTest::newRow("top bit 31") << 0x80000000u << 31 << false;
        QTest::newRow("all bits 16") << 0xFFFFFFFFu << 16 << true;
        // Numbers outside 1 to 32, including negative ones and INT_MAX, must read as false instead
        // of shifting out of range.
        QTest::newRow("bit 0 does not exist") << 0xFFFFFFFFu << 0 << false;
        QTest::newRow("bit 33 does not exist") << 0xFFFFFFFFu << 33 << false;
        QTest::newRow("negative bit") << 0xFFFFFFFFu << -1 << false;
        QTest::newRow("huge bit") << 0xFFFFFFFFu << INT_MAX << false;
    }
    void getBit()
    {
        QFETCH(unsigned int, value);
        QFETCH(int, bit);
        QFETCH(bool, expected);
        QCOMPARE(GetBit(value, bit), expected);
    }

    void reversePathname_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // Both separator kinds split the path, the parts come back last first, and a slash joins
        // them.
        QTest::newRow("windows file") << R"(C:\Music\Album\Track.mp3)" << "Track.mp3/Album/Music/C:";
        // Empty parts between doubled or outer separators are dropped, leaving just a and b.
        QTest::newRow("doubled and outer separators") << R"(\\a\\b\\)" << "b/a";
        QTest::newRow("slashes") << "a/b/c" << "c/b/a";
        QTest::newRow("mixed") << R"(a/b\c)" << "c/b/a";
        QTest::newRow("no separator") << "file.mp3" << "file.mp3";
        QTest::newRow("empty") << "" << "";
        // With no non-empty part, the result is empty.
        QTest::newRow("separators only") << R"(\/\\)" << "";
        QTest::newRow("leading separator") << "/root" << "root";
    }
    void reversePathname()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(ReversePathname(path.toStdString())), expected);
    }

    void commafyNumber_data()
    {
        QTest::addColumn<qlonglong>("number");
        QTest::addColumn<QString>("expected");
        QTest::newRow("1") << 1LL << "1";
        QTest::newRow("999") << 999LL << "999";
        // Commas go every three digits from the right: 1234567 groups as 1, 234, 567.
        QTest::newRow("1000") << 1000LL << "1,000";
        QTest::newRow("12345") << 12345LL << "12,345";
        QTest::newRow("123456") << 123456LL << "123,456";
        QTest::newRow("1234567") << 1234567LL << "1,234,567";
        QTest::newRow("1000000") << 1000000LL << "1,000,000";
        QTest::newRow("max") << LLONG_MAX << "9,223,372,036,854,775,807";
        // Zero and every negative number give an empty string, not "0" or a signed form.
        QTest::newRow("zero is empty") << 0LL << "";
        QTest::newRow("negative is empty") << -5LL << "";
        QTest::newRow("min is empty") << LLONG_MIN << "";
    }
    void commafyNumber()
    {
        QFETCH(qlonglong, number);
        QFETCH(QString, expected);
        const QString l_result = CommafyNumber(number);
        QCOMPARE(l_result, expected);
        QCOMPARE(l_result.isEmpty(), expected.isEmpty());
    }

    void getFileExtension_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("expected");
        QTest::newRow("upper case") << "Song.MP3" << "mp3";
        // The extension starts after the last dot, so only gz remains of the two.
        QTest::newRow("last dot wins") << "ARCHIVE.TAR.GZ" << "gz";
        QTest::newRow("hidden") << ".hidden" << "hidden";
        // Separators are not looked at: everything after the last dot counts, even part of a
        // folder.
        QTest::newRow("dot in folder") << R"(x.y\file)" << R"(y\file)";
        // A trailing dot, or no dot at all, gives an empty extension.
        QTest::newRow("trailing dot") << "name." << "";
        QTest::newRow("no dot") << "README" << "";
        QTest::newRow("empty") << "" << "";
        // Only A-Z are lowered; other bytes (here UTF-8 of "É") stay as they are.
        QTest::newRow("non-ascii kept") << "a.\xC3\x89X" << "\xC3\x89x";
    }
    void getFileExtension()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(GetFileExtension(fileName.toStdString())), expected);
    }

    void fileNameAndFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("folder");
        QTest::newRow("windows file") << R"(C:\Music\a.mp3)" << "a.mp3" << R"(C:\Music)";
        QTest::newRow("trailing separator") << R"(C:\Music\)" << "Music" << "C:";
        // With no separator, the folder is the whole path, not empty.
        QTest::newRow("no separator") << "a.mp3" << "a.mp3" << "a.mp3";
        // A separator at the start leaves an empty folder.
        QTest::newRow("leading separator") << R"(\a)" << "a" << "";
        QTest::newRow("lone separator") << R"(\)" << "" << "";
        QTest::newRow("name and separator") << R"(a\)" << "a" << "a";
        QTest::newRow("empty") << "" << "" << "";
        QTest::newRow("slashes") << "dir/sub/f.txt" << "f.txt" << "dir/sub";
        // The last separator of either kind divides the name from the folder.
        QTest::newRow("mixed, last kind wins") << R"(dir\sub/f.txt)" << "f.txt" << R"(dir\sub)";
        // Only one trailing separator is dropped.
        QTest::newRow("two trailing separators") << R"(C:\Music\\)" << "" << R"(C:\Music)";
        // Text before the first separator, such as @@share, stays in the folder like any other
        // part.
        QTest::newRow("search result name") << R"(@@share\Music\Band - Song.mp3)" << "Band - Song.mp3"
                                            << R"(@@share\Music)";
    }
    void fileNameAndFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, fileName);
        QFETCH(QString, folder);
        QCOMPARE(QString::fromStdString(GetFileName(path.toStdString())), fileName);
        QCOMPARE(QString::fromStdString(GetFolder(path.toStdString())), folder);
    }

    void getParentFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("expected");
        // Trailing backslashes are stripped before the parent is taken, so Album goes with them.
        QTest::newRow("trailing backslashes") << R"(C:\Music\Album\\)" << R"(C:\Music)";
        // A trailing slash is dropped as one separator, and then Album goes.
        QTest::newRow("trailing slash") << R"(C:\Music\Album/)" << R"(C:\Music)";
        QTest::newRow("plain") << R"(C:\Music\Album)" << R"(C:\Music)";
        // A path of backslashes only strips down to nothing.
        QTest::newRow("backslashes only") << R"(\\\\)" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("drive") << R"(C:\)" << "C:";
        // Step 2 drops backslashes only; GetFolder then drops one slash.
        QTest::newRow("slashes stay") << "a/b//" << "a/b";
    }
    void getParentFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(GetParentFolder(folder.toStdString())), expected);
    }

    void getAbsoluteFileName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // Letters are lowered, and each run of separators inside the path becomes one separator.
        QTest::newRow("doubled separators and case")
            << R"(C:\\Music//Album\Song.MP3)" << R"(c:\music/album\song.mp3)";
        QTest::newRow("one trailing separator dropped") << R"(C:\Music\)" << R"(c:\music)";
        // One trailing separator is dropped, but a trailing run is not collapsed, so one backslash
        // is left at the end.
        QTest::newRow("trailing run kept but one") << R"(C:\Music\\)" << R"(c:\music\)";
        QTest::newRow("trailing slash") << "C:/Music/" << "c:/music";
        QTest::newRow("leading run collapses") << R"(\\Server\Share)" << R"(\server\share)";
        // A mixed run keeps its first separator.
        QTest::newRow("mixed run keeps first") << R"(a\/\b)" << R"(a\b)";
        QTest::newRow("long run") << R"(a\\\\\b)" << R"(a\b)";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("lone separator") << R"(\)" << "";
        // Three separators lose one at the end and keep the other two, again because a trailing
        // run is not collapsed.
        QTest::newRow("separators only") << R"(\\\)" << R"(\\)";
        // Only ASCII letters are lowered; the multibyte UTF-8 sequences pass unchanged.
        QTest::newRow("non-ascii kept") << "\xC3\x89t\xC3\xA9/A" << "\xC3\x89t\xC3\xA9/a";
    }
    void getAbsoluteFileName()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(GetAbsoluteFileName(path.toStdString())), expected);
    }

    void formatSeconds_data()
    {
        QTest::addColumn<qlonglong>("seconds");
        QTest::addColumn<QString>("expected");
        // Minutes and seconds always appear. Days and hours appear from the first non-zero one,
        // and after that the lower units show even when they are 0.
        QTest::newRow("0") << 0LL << "0m0s";
        QTest::newRow("59") << 59LL << "0m59s";
        QTest::newRow("60") << 60LL << "1m0s";
        QTest::newRow("3599") << 3599LL << "59m59s";
        QTest::newRow("3600") << 3600LL << "1h0m0s";
        QTest::newRow("3661") << 3661LL << "1h1m1s";
        QTest::newRow("86399") << 86399LL << "23h59m59s";
        // 86400 is exactly one day, so hours, minutes and seconds show as 0.
        QTest::newRow("86400") << 86400LL << "1d0h0m0s";
        QTest::newRow("90061") << 90061LL << "1d1h1m1s";
        QTest::newRow("days beyond a month") << 3024000LL << "35d0h0m0s";
        // 2147483647 s is 24855 days (2147472000 s) with 11647 s left, which is 3 h 14 min 7 s.
        QTest::newRow("int max") << 2147483647LL << "24855d3h14m7s";
        // Negative totals give negative parts, as C++ division truncates toward zero: -61 becomes
        // -1 minute and -1 second. -1 s has no whole minute, so its minute part shows as 0.
        QTest::newRow("-1") << -1LL << "0m-1s";
        QTest::newRow("-61") << -61LL << "-1m-1s";
        QTest::newRow("-3661") << -3661LL << "-1h-1m-1s";
        QTest::newRow("-90061") << -90061LL << "-1d-1h-1m-1s";
    }
    void formatSeconds()
    {
        QFETCH(qlonglong, seconds);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(FormatSeconds(long(seconds))), expected);
    }

    void escapeHTML_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("all three") << "a<b>&c" << "a&lt;b&gt;&amp;c";
        // An existing entity is escaped again: its & becomes &amp;.
        QTest::newRow("entity escaped once") << "&lt;" << "&amp;lt;";
        // Only <, > and & change; quotes pass through.
        QTest::newRow("quotes kept") << "\"x\" 'y'" << "\"x\" 'y'";
        QTest::newRow("plain") << "hello" << "hello";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("tag") << "<script>" << "&lt;script&gt;";
    }
    void escapeHTML()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(EscapeHTML(text), expected);
    }

    void convertLinks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("http") << "see http://example.org/a"
                              << "see <a href=\"http://example.org/a\">http://example.org/a</a>";
        QTest::newRow("https") << "https://x.y" << "<a href=\"https://x.y\">https://x.y</a>";
        // A full stop at the end of the link is left outside the anchor.
        QTest::newRow("full stop stays outside")
            << "Go to http://x.org/page." << "Go to <a href=\"http://x.org/page\">http://x.org/page</a>.";
        // A trailing run of - , ; : ! ? is left outside the anchor too.
        QTest::newRow("trailing punctuation")
            << "http://x.org/a-,;:!?" << "<a href=\"http://x.org/a\">http://x.org/a</a>-,;:!?";
        // Query and fragment characters, including & and #, stay in the link unescaped.
        QTest::newRow("query kept") << "http://x.org/?q=1&b=2#top"
                                    << "<a href=\"http://x.org/?q=1&b=2#top\">http://x.org/?q=1&b=2#top</a>";
        QTest::newRow("two links") << "http://a.b and https://c.d"
                                   << "<a href=\"http://a.b\">http://a.b</a> and "
                                      "<a href=\"https://c.d\">https://c.d</a>";
        // A closing parenthesis ends the link.
        QTest::newRow("parenthesis ends link")
            << "(http://a.b/c)" << "(<a href=\"http://a.b/c\">http://a.b/c</a>)";
        // Upper-case and mixed-case schemes are not matched.
        QTest::newRow("capital scheme unchanged") << "HTTP://x.org Http://x.org" << "HTTP://x.org Http://x.org";
        QTest::newRow("no scheme unchanged") << "www.x.org ftp://x.org" << "www.x.org ftp://x.org";
        // The scheme alone, with nothing after it, is not a link.
        QTest::newRow("scheme only unchanged") << "http://" << "http://";
        // The scheme must start at a word boundary, so a letter or underscore right before it
        // stops the match.
        QTest::newRow("glued to a word unchanged") << "xhttp://a.b _http://a.b" << "xhttp://a.b _http://a.b";
        // A non-ASCII letter is a word character too, so there is no boundary.
        QTest::newRow("glued to a non-ascii letter") << QString::fromUtf8("éhttp://a.b")
                                                     << QString::fromUtf8("éhttp://a.b");
        // Punctuation before the scheme counts as a boundary.
        QTest::newRow("after punctuation") << "x:http://a.b" << "x:<a href=\"http://a.b\">http://a.b</a>";
        // A non-ASCII character ends the link and stays after the anchor.
        QTest::newRow("non-ascii ends link") << QString::fromUtf8("http://a.b/ü")
                                             << QString::fromUtf8("<a href=\"http://a.b/\">http://a.b/</a>ü");
        QTest::newRow("empty") << "" << "";
    }
    void convertLinks()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(ConvertLinks(text), expected);
    }

    void chatLineEscapesThenLinks()
    {
        const QString l_line = "<b> http://x.org/?a=1&b=2.";
        // Escaping first turns & into &amp; inside the URL, which then appears that way in both
        // href and text. The final full stop is still kept outside the anchor.
        QCOMPARE(ConvertLinks(EscapeHTML(l_line)),
                 QString("&lt;b&gt; <a href=\"http://x.org/?a=1&amp;b=2\">http://x.org/?a=1&amp;b=2</a>."));
    }
};

QTEST_APPLESS_MAIN(TestUtils)
#include "tst_utils.moc"
