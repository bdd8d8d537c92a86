/*
 * Tests PortForwarder against an IgdDouble gateway in three areas: which device discovery picks,
 * which SOAP actions a mapping sends, and which local address is offered. Each row builds a fresh
 * Fixture, which routes the global log into Capture. It connects a loopback socket pair, then
 * calls Init followed by AddPortMapping on the forwarder. The test compares the captured "Port
 * Forwarding" lines and the requests the double recorded. Capture::Take empties the capture, so
 * each comparison sees only the lines logged since the previous Take.
 */
#include <QtTest>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "data/Log.h"
#include "server/PortForwarder.h"
#include "support/IgdDouble.h"
#include "support/Patience.h"
#include "support/PrivateNetwork.h"

// Lets QList<int> serve as a test-data column type in mapping_data.
Q_DECLARE_METATYPE(QList<int>)

namespace
{
    // Only log lines of this area are captured; all others are ignored.
    const QString kArea = "Port Forwarding";
    // The expected texts spell out this port as "2235".
    constexpr int kPort = 2235;

    // The texts of the lines of the "Port Forwarding" area, with their indentation.
    struct Capture : LogSink
    {
        QStringList m_lines;
        void ShowLogLine(const QString& i_log, const QString& i_line) override
        {
            if (i_log == kArea)
                m_lines << i_line.mid(i_line.indexOf("] ") + 2);
        }
        // Returns the lines and empties the list, so the next Take sees only newer lines.
        QStringList Take() { return std::exchange(m_lines, QStringList()); }
    };

    QString L2(const QString& i_text)
    {
        // Three spaces mark a line logged one level below an "Adding mapping" or "Initializing"
        // line.
        return "   " + i_text;
    }

    // A fresh forwarder with the log captured and no log files written; one per
    // row, since a forwarder discovers once. The rows of a function share a child
    // process.
    struct Fixture
    {
        QTemporaryDir m_dir;
        Capture m_capture;
        IgdDouble m_gateway;
        PortForwarder m_forwarder;

        Fixture()
        {
            // The log folder is a subfolder of the temporary directory that is never created.
            SetLogFolder(m_dir.path() + "/missing");
            SetLogSink(&m_capture);
        }
        // The sink is cleared before m_capture is destroyed, so the global log never points at a
        // dead Capture.
        ~Fixture() { SetLogSink(nullptr); }
    };

    // A URL on which nothing listens.
    QByteArray ClosedUrl()
    {
        QTcpServer l_server;
        // The operating system picks a free port, which is closed again before the URL is
        // returned.
        l_server.listen(QHostAddress::LocalHost, 0);
        QByteArray l_url = "http://127.0.0.1:" + QByteArray::number(l_server.serverPort()) + "/rootDesc.xml";
        l_server.close();
        return l_url;
    }

    // A connected pair on the given server address; o_client is the "server socket".
    bool ConnectPair(QTcpServer& io_server, const QHostAddress& i_listen, const QHostAddress& i_target,
                     QTcpSocket& o_client, QString* o_why)
    {
        // o_why must be non-null. On failure it receives the reason, which callers show or skip
        // with.
        if (!io_server.listen(i_listen, 0))
        {
            *o_why = "cannot listen on " + i_listen.toString() + ": " + io_server.errorString();
            return false;
        }
        o_client.connectToHost(i_target, io_server.serverPort());
        // Both waits matter: o_client is the socket handed to the forwarder, whose local address
        // it reads, and the accepted end stays pending in io_server.
        if (!o_client.waitForConnected(kPatientWaitMs) || !io_server.waitForNewConnection(kPatientWaitMs))
        {
            *o_why = "cannot connect to " + i_target.toString() + ": " + o_client.errorString();
            return false;
        }
        return true;
    }
}

class TestPortForwarder : public QObject
{
    Q_OBJECT
private slots:
    void discovery_data();
    void discovery();
    void mapping_data();
    void mapping();
    void ownAddress_data();
    void ownAddress();
};

void TestPortForwarder::discovery_data()
{
    QTest::addColumn<bool>("multicastRoute");
    // Each device is "st location", split at the first space; the location may contain the
    // placeholders below.
    QTest::addColumn<QStringList>("devices"); // "st location"
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("requests");

    // $desc: the gateway's description; $other: never fetched; $closed: nobody listens.
    const QString l_igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    const QString l_media = "urn:schemas-upnp-org:device:MediaServer:1";
    const QString l_root = "upnp:rootdevice";
    const QString l_wan = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const QStringList l_mapped = {"Adding mapping for port 2235", L2("Found own address to be 127.0.0.1"),
                                  L2("Port successfully mapped.")};
    const QStringList l_notSetUp = {"Adding mapping for port 2235",
                                    L2("UPnP appears to not have been initialized, aborting.")};
    // A successful row fetches only the chosen description once and then posts one AddPortMapping.
    const QStringList l_fetchAndMap = {"GET /rootDesc.xml", "POST AddPortMapping"};

    // Without a multicast route discovery finds nothing (error -101), mapping aborts, and the
    // gateway sees no HTTP request.
    QTest::newRow("no multicast route")
        << false << QStringList{l_igd + " $desc"}
        << QStringList{"Initializing UPnP", L2("No device list found during discovery. miniupnp error code: -101")} + l_notSetUp
        << QStringList();
    // Devices that are not gateways are skipped in order until the gateway; their descriptions are
    // never fetched.
    QTest::newRow("gateway after two other devices")
        << true << QStringList{l_media + " $other/a.xml", l_root + " $other/b.xml", l_igd + " $desc"}
        << QStringList{"Initializing UPnP", L2("Device list found"),
                       L2("$other/a.xml, " + l_media + " skipping"), L2("$other/b.xml, " + l_root + " skipping"),
                       L2("$desc, InternetGatewayDevice, found"), L2("Device XML found.")} + l_mapped
        << l_fetchAndMap;
    // The first gateway wins; the second one's description is never fetched.
    QTest::newRow("first of two gateways")
        << true << QStringList{l_igd + " $desc", "urn:schemas-upnp-org:device:InternetGatewayDevice:2 $other/c.xml"}
        << QStringList{"Initializing UPnP", L2("Device list found"), L2("$desc, InternetGatewayDevice, found"),
                       L2("Device XML found.")} + l_mapped
        << l_fetchAndMap;
    // With no gateway, the first device found is used, and its description is still fetched and
    // mapping succeeds.
    QTest::newRow("no gateway among the devices")
        << true << QStringList{l_wan + " $desc", l_root + " $other/b.xml"}
        << QStringList{"Initializing UPnP", L2("Device list found"), L2("$desc, " + l_wan + " skipping"),
                       L2("$other/b.xml, " + l_root + " skipping"), L2("Defaulting to first device found, " + l_wan),
                       L2("Device XML found.")} + l_mapped
        << l_fetchAndMap;
    // The description cannot be fetched, so nothing reaches the double and mapping aborts.
    QTest::newRow("description on a closed port")
        << true << QStringList{l_igd + " $closed"}
        << QStringList{"Initializing UPnP", L2("Device list found"), L2("$closed, InternetGatewayDevice, found"),
                       L2("Device XML not found.")} + l_notSetUp
        << QStringList();
}

// Discovery chooses the device, fetches only its description and decides whether
// mapping is possible; a second Init does nothing at all.
void TestPortForwarder::discovery()
{
    QFETCH(bool, multicastRoute);
    // The macro takes this row's multicastRoute, so it must follow that QFETCH.
    QF_RUN_ROWS_TOGETHER_IN_PRIVATE_NETWORK(multicastRoute);
    QFETCH(QStringList, devices);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, requests);

    Fixture l_f;
    QString l_error;
    QVERIFY2(l_f.m_gateway.Start(&l_error), qPrintable(l_error));
    QByteArray l_description = l_f.m_gateway.DescriptionUrl();
    QMap<QString, QString> l_urls = {{"$desc", l_description},
                                     {"$other", l_description.left(l_description.lastIndexOf('/')) + "/other"},
                                     {"$closed", ClosedUrl()}};
    // Every placeholder is replaced in the text, so "$other/a.xml" becomes the sibling URL
    // followed by "/a.xml".
    auto l_resolve = [&](QString i_text) {
        for (auto l_it = l_urls.cbegin(); l_it != l_urls.cend(); ++l_it)
            i_text.replace(l_it.key(), l_it.value());
        return i_text;
    };
    QList<IgdDevice> l_devices;
    for (const QString& l_device : std::as_const(devices))
        l_devices << IgdDevice{l_device.section(' ', 0, 0).toLatin1(), l_resolve(l_device.section(' ', 1)).toLatin1()};
    l_f.m_gateway.SetDevices(l_devices);
    for (QString& l_line : expected)
        l_line = l_resolve(l_line);

    QTcpServer l_server;
    QTcpSocket l_socket;
    QVERIFY2(ConnectPair(l_server, QHostAddress::LocalHost, QHostAddress::LocalHost, l_socket, &l_error),
             qPrintable(l_error));
    // Init runs discovery first; AddPortMapping then logs and maps through the chosen device.
    l_f.m_forwarder.Init();
    l_f.m_forwarder.AddPortMapping(&l_socket, kPort);
    QCOMPARE(l_f.m_capture.Take(), expected);
    QStringList l_requests;
    for (const IgdRequest& l_request : l_f.m_gateway.Requests())
        l_requests << l_request.method + " " + (l_request.action.isEmpty() ? QString(l_request.path) : l_request.action);
    QCOMPARE(l_requests, requests);

    int l_searches = l_f.m_gateway.SearchCount();
    qsizetype l_requestCount = l_f.m_gateway.Requests().size();
    // A second Init must log nothing, send no new search and make no new request.
    l_f.m_forwarder.Init();
    QCOMPARE(l_f.m_capture.Take(), QStringList());
    QCOMPARE(l_f.m_gateway.SearchCount(), l_searches);
    QCOMPARE(l_f.m_gateway.Requests().size(), l_requestCount);
}

namespace
{
    // Starts the double as the only device, runs discovery, and drops its log lines.
    bool InitWithGateway(Fixture& io_f, QString* o_why)
    {
        // The double is the only device, so discovery must find its description.
        if (!io_f.m_gateway.Start(o_why))
            return false;
        io_f.m_gateway.SetDevices({{"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                    io_f.m_gateway.DescriptionUrl()}});
        io_f.m_forwarder.Init();
        // Taking the lines here keeps discovery's output out of the later comparisons.
        QStringList l_lines = io_f.m_capture.Take();
        if (!l_lines.contains(L2("Device XML found.")))
        {
            *o_why = "discovery failed: " + l_lines.join('\n');
            return false;
        }
        return true;
    }

    void VerifyAdd(const IgdRequest& i_request, const QString& i_client)
    {
        QCOMPARE(i_request.path, IgdDouble::ControlPath());
        QCOMPARE(i_request.soapAction, IgdDouble::ServiceType() + "#AddPortMapping");
        // External and internal port are both kPort, and the mapping is TCP with lease 0.
        QCOMPARE(i_request.arguments.value("NewExternalPort"), QString::number(kPort));
        QCOMPARE(i_request.arguments.value("NewInternalPort"), QString::number(kPort));
        QCOMPARE(i_request.arguments.value("NewInternalClient"), i_client);
        QCOMPARE(i_request.arguments.value("NewPortMappingDescription"), QString("QuillfenQT"));
        QCOMPARE(i_request.arguments.value("NewProtocol"), QString("TCP"));
        QCOMPARE(i_request.arguments.value("NewLeaseDuration"), QString("0"));
        QCOMPARE(i_request.arguments.value("NewRemoteHost", "<none>"), QString());
    }

    void VerifyDelete(const IgdRequest& i_request)
    {
        QCOMPARE(i_request.path, IgdDouble::ControlPath());
        QCOMPARE(i_request.soapAction, IgdDouble::ServiceType() + "#DeletePortMapping");
        QCOMPARE(i_request.arguments.value("NewExternalPort"), QString::number(kPort));
        QCOMPARE(i_request.arguments.value("NewProtocol"), QString("TCP"));
        QCOMPARE(i_request.arguments.value("NewRemoteHost", "<none>"), QString());
    }
}

void TestPortForwarder::mapping_data()
{
    // The results the double gives to successive AddPortMapping and DeletePortMapping requests; 0
    // is success.
    QTest::addColumn<QList<int>>("addResults");
    QTest::addColumn<QList<int>>("deleteResults");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("actions");

    const QStringList l_start = {"Adding mapping for port 2235", L2("Found own address to be 127.0.0.1")};
    const QStringList l_conflict = {L2("Port already mapped, attempting to remove existing mapping before retrying."),
                                    "Removing mapping for port 2235"};
    const QString l_add = "AddPortMapping";
    const QString l_delete = "DeletePortMapping";

    QTest::newRow("mapped") << QList<int>{0} << QList<int>{}
                            << l_start + QStringList{L2("Port successfully mapped.")} << QStringList{l_add};
    // 718 is answered with "Port already mapped". It causes one delete and then one retry, and the
    // retry's result decides the last line.
    QTest::newRow("conflict, removed, mapped")
        << QList<int>{718, 0} << QList<int>{0}
        << l_start + l_conflict + QStringList{L2("Port mapping successfully removed."), L2("Second mapping attempt successful.")}
        << QStringList{l_add, l_delete, l_add};
    QTest::newRow("conflict twice")
        << QList<int>{718, 718} << QList<int>{0}
        << l_start + l_conflict +
               QStringList{L2("Port mapping successfully removed."), L2("Second mapping attempt failed, miniupnp error: 718")}
        << QStringList{l_add, l_delete, l_add};
    // A failed removal still leads to the retry.
    QTest::newRow("conflict, removal fails, retry fails")
        << QList<int>{718, 501} << QList<int>{714}
        << l_start + l_conflict +
               QStringList{L2("Port mapping removal failed, miniupnp error: 714"),
                           L2("Second mapping attempt failed, miniupnp error: 501")}
        << QStringList{l_add, l_delete, l_add};
    // Any failure other than 718 ends at once, without a delete or a retry.
    QTest::newRow("action failed") << QList<int>{501} << QList<int>{0}
                                   << l_start + QStringList{L2("Port mapping failure, miniupnp error: 501")}
                                   << QStringList{l_add};
}

// The SOAP actions, their arguments and the log lines of one mapping, including
// the one delete-and-retry after a conflict.
void TestPortForwarder::mapping()
{
    // Every row has a multicast route, so discovery always succeeds here.
    QF_RUN_ROWS_TOGETHER_IN_PRIVATE_NETWORK(true);
    QFETCH(QList<int>, addResults);
    QFETCH(QList<int>, deleteResults);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, actions);

    Fixture l_f;
    QString l_error;
    QVERIFY2(InitWithGateway(l_f, &l_error), qPrintable(l_error));
    QTcpServer l_server;
    QTcpSocket l_socket;
    QVERIFY2(ConnectPair(l_server, QHostAddress::LocalHost, QHostAddress::LocalHost, l_socket, &l_error),
             qPrintable(l_error));
    l_f.m_gateway.SetAddResults(addResults);
    l_f.m_gateway.SetDeleteResults(deleteResults);
    // Requests before l_before come from discovery and are left out.
    qsizetype l_before = l_f.m_gateway.Requests().size();

    l_f.m_forwarder.AddPortMapping(&l_socket, kPort);
    QCOMPARE(l_f.m_capture.Take(), expected);
    QList<IgdRequest> l_requests = l_f.m_gateway.Requests().mid(l_before);
    QStringList l_actions;
    for (const IgdRequest& l_request : std::as_const(l_requests))
        l_actions << l_request.action;
    QCOMPARE(l_actions, actions);
    for (const IgdRequest& l_request : std::as_const(l_requests))
    {
        if (l_request.action == "AddPortMapping")
            VerifyAdd(l_request, "127.0.0.1");
        else
            VerifyDelete(l_request);
        // A failing QCOMPARE inside VerifyAdd or VerifyDelete returns only from that helper, so
        // the test stops here itself to avoid piling up further failures.
        if (QTest::currentTestFailed())
            return;
    }
}

void TestPortForwarder::ownAddress_data()
{
    QTest::addColumn<QString>("listen"); // empty: the socket never connects
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("client"); // empty: no SOAP action

    // The server listens on any address and the client connects through the IPv4-mapped loopback,
    // so the mapped local address must be offered as plain 127.0.0.1.
    QTest::newRow("IPv4-mapped") << "any" << "::ffff:127.0.0.1"
                                 << QStringList{"Adding mapping for port 2235", L2("Found own address to be 127.0.0.1"),
                                                L2("Port successfully mapped.")}
                                 << "127.0.0.1";
    // A purely IPv6 local address is refused and no SOAP action is sent.
    QTest::newRow("IPv6 loopback")
        << "::1" << "::1"
        << QStringList{"Adding mapping for port 2235", L2("Own IPv4 address not found (local address \"::1\"), aborting.")}
        << QString();
    // An unconnected socket has an empty local address and is refused the same way.
    QTest::newRow("not connected")
        << QString() << QString()
        << QStringList{"Adding mapping for port 2235", L2("Own IPv4 address not found (local address \"\"), aborting.")}
        << QString();
}

// Only an IPv4 local address (or an IPv4-mapped one) is offered to the gateway.
void TestPortForwarder::ownAddress()
{
    QF_RUN_ROWS_TOGETHER_IN_PRIVATE_NETWORK(true);
    QFETCH(QString, listen);
    QFETCH(QString, target);
    QFETCH(QStringList, expected);
    QFETCH(QString, client);

    Fixture l_f;
    QString l_error;
    QVERIFY2(InitWithGateway(l_f, &l_error), qPrintable(l_error));
    QTcpServer l_server;
    QTcpSocket l_socket;
    if (!listen.isEmpty())
    {
        QHostAddress l_listen = listen == "any" ? QHostAddress(QHostAddress::Any) : QHostAddress(listen);
        // When the host cannot set up this kind of connection, the row is skipped rather than
        // failed.
        if (!ConnectPair(l_server, l_listen, QHostAddress(target), l_socket, &l_error))
            QSKIP(qPrintable(l_error));
    }
    qsizetype l_before = l_f.m_gateway.Requests().size();

    l_f.m_forwarder.AddPortMapping(&l_socket, kPort);
    QCOMPARE(l_f.m_capture.Take(), expected);
    QList<IgdRequest> l_requests = l_f.m_gateway.Requests().mid(l_before);
    // Exactly one AddPortMapping when a client is expected, otherwise no request at all.
    QCOMPARE(l_requests.size(), client.isEmpty() ? 0 : 1);
    if (!client.isEmpty())
        VerifyAdd(l_requests[0], client);
}

QTEST_GUILESS_MAIN(TestPortForwarder)
#include "tst_portforwarder.moc"
