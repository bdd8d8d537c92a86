/*
 * Checks where the client places its data file, log folder and download folder, and how it reads
 * the server address from QUILLFEN_SERVER. Each test sets the environment first and then calls the
 * platform function, so the results depend only on those variables. Changes to the environment are
 * not undone, so a later function sees what an earlier one set.
 */
#include <QtTest>
#include <QTemporaryDir>

#include "platform/Paths.h"
#include "platform/ServerAddress.h"

class TestPaths : public QObject
{
    Q_OBJECT
private slots:
    void xdgFolders();
    void fallbacksBelowHome();
    void serverAddress_data();
    void serverAddress();
};

// Both XDG variables point inside a temporary folder. DataFilePath creates its own folder there,
// but LogFolderPath only builds the path and creates nothing.
void TestPaths::xdgFolders()
{
    QTemporaryDir l_dir;
    qputenv("XDG_DATA_HOME", l_dir.path().toUtf8() + "/data");
    qputenv("XDG_STATE_HOME", l_dir.path().toUtf8() + "/state");
    QCOMPARE(platform::DataFilePath(), l_dir.path() + "/data/quillfen-client/quillfen-client.dat");
    QVERIFY(QDir(l_dir.path() + "/data/quillfen-client").exists());
    QCOMPARE(platform::LogFolderPath(), l_dir.path() + "/state/quillfen-client/qlfn-client-logs/");
    // The log folder is the user's to create.
    QVERIFY(!QDir(l_dir.path() + "/state").exists());
    // The download folder depends on the real home, so only its last part is checked.
    QVERIFY(platform::DefaultDownloadFolder().endsWith("/quillfen-downloads"));
}

// XDG_DATA_HOME unset and XDG_STATE_HOME relative both fall back below HOME, to .local/share and
// .local/state.
void TestPaths::fallbacksBelowHome()
{
    QTemporaryDir l_home;
    qputenv("HOME", l_home.path().toUtf8());
    qunsetenv("XDG_DATA_HOME");
    qputenv("XDG_STATE_HOME", "relative/not/allowed");
    QCOMPARE(platform::DataFilePath(), l_home.path() + "/.local/share/quillfen-client/quillfen-client.dat");
    QCOMPARE(platform::LogFolderPath(), l_home.path() + "/.local/state/quillfen-client/qlfn-client-logs/");
}

// Any value that does not parse to a host and a port from 1 to 65535 falls back to
// server.quillfen.net:2242. Examples are a missing port, a non-number, 0, 65536, or an empty host.
void TestPaths::serverAddress_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("unset") << QByteArray() << "server.quillfen.net" << 2242;
    QTest::newRow("loopback") << QByteArray("127.0.0.1:40123") << "127.0.0.1" << 40123;
    // The square brackets around an IPv6 host are removed.
    QTest::newRow("ipv6") << QByteArray("[::1]:5000") << "::1" << 5000;
    QTest::newRow("no port") << QByteArray("localhost") << "server.quillfen.net" << 2242;
    QTest::newRow("bad port") << QByteArray("localhost:x") << "server.quillfen.net" << 2242;
    QTest::newRow("port 0") << QByteArray("localhost:0") << "server.quillfen.net" << 2242;
    QTest::newRow("port too big") << QByteArray("localhost:65536") << "server.quillfen.net" << 2242;
    QTest::newRow("no host") << QByteArray(":2242") << "server.quillfen.net" << 2242;
}

void TestPaths::serverAddress()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, host);
    QFETCH(int, port);
    // A null value in the row stands for an unset variable, so the "unset" row really removes it.
    if (value.isNull())
        qunsetenv("QUILLFEN_SERVER");
    else
        qputenv("QUILLFEN_SERVER", value);
    platform::ServerAddress l_address = platform::GetServerAddress();
    QCOMPARE(l_address.host, host);
    QCOMPARE(int(l_address.port), port);
}

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
