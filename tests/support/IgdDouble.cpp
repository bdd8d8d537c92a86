#include "IgdDouble.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>
#include <QXmlStreamReader>

namespace
{
    const QByteArray kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const QByteArray kControlPath = "/ctl/IPConn";
    const QByteArray kDescriptionPath = "/rootDesc.xml";

    // The WANIPConnection service sits two devices deep, under the WAN device and the WAN
    // connection device, and is the only service whose control URL is kControlPath, which is the
    // one path OnHttpData answers POSTs on.
    QByteArray Description()
    {
        return "<?xml version=\"1.0\"?>\r\n"
               "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
               "<specVersion><major>1</major><minor>0</minor></specVersion>"
               "<device>"
               "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
               "<friendlyName>Gateway double</friendlyName>"
               "<serviceList><service>"
               "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>"
               "<controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL>"
               "<SCPDURL>/L3F.xml</SCPDURL>"
               "</service></serviceList>"
               "<deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
               "<serviceList><service>"
               "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
               "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>"
               "<SCPDURL>/WANCfg.xml</SCPDURL>"
               "</service></serviceList>"
               "<deviceList><device>"
               "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
               "<serviceList><service>"
               "<serviceType>" + kServiceType + "</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
               "<controlURL>" + kControlPath + "</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
               "<SCPDURL>/WANIPCn.xml</SCPDURL>"
               "</service></serviceList>"
               "</device></deviceList>"
               "</device></deviceList>"
               "</device>"
               "</root>\r\n";
    }

    QByteArray Envelope(const QByteArray& i_body)
    {
        return "<?xml version=\"1.0\"?>\r\n"
               "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
               "<s:Body>" + i_body + "</s:Body></s:Envelope>\r\n";
    }

    // Content-Length is the body's byte count, so an empty body gives "Content-Length: 0";
    // "Connection: close" matches the worker, which disconnects after every answer.
    QByteArray HttpResponse(const QByteArray& i_status, const QByteArray& i_type, const QByteArray& i_body)
    {
        return "HTTP/1.1 " + i_status + "\r\n"
               "Content-Type: " + i_type + "\r\n"
               "Content-Length: " + QByteArray::number(i_body.size()) + "\r\n"
               "Connection: close\r\n"
               "\r\n" + i_body;
    }

    // The action is the first element inside Body; its children are the arguments.
    void ParseSoap(const QByteArray& i_body, IgdRequest& o_request)
    {
        QXmlStreamReader l_reader(i_body);
        // Trace for
        // <s:Envelope><s:Body><u:AddPortMapping><NewPort>80</NewPort></u:AddPortMapping></s:Body>:
        // Body sets depth 0, AddPortMapping raises it to 1 and becomes the action, NewPort reaches
        // 2 and is stored as "80", the end of AddPortMapping brings it to 0 and the end of Body to
        // -1.
        int l_depth = -1; // below Body; -1 outside it
        while (!l_reader.atEnd())
        {
            l_reader.readNext();
            if (l_reader.isStartElement())
            {
                if (l_depth < 0)
                {
                    if (l_reader.name() == QLatin1String("Body"))
                        l_depth = 0;
                    continue;
                }
                ++l_depth;
                // Only the first element at depth 1 names the action; later siblings of it are
                // counted but not recorded.
                if (l_depth == 1 && o_request.action.isEmpty())
                    o_request.action = l_reader.name().toString();
                if (l_depth == 2)
                {
                    QString l_name = l_reader.name().toString();
                    o_request.arguments.insert(l_name, l_reader.readElementText()); // consumes the end tag
                    // readElementText already read the end tag, so no EndElement will arrive to
                    // undo the increment; it is undone here instead.
                    --l_depth;
                }
            }
            else if (l_reader.isEndElement() && l_depth >= 0)
            {
                --l_depth;
            }
        }
    }

    // Matches header names case-insensitively and returns the first match with spaces trimmed, or
    // an empty array when no line has the name; a line that starts with a colon never matches.
    QByteArray HeaderValue(const QList<QByteArray>& i_lines, const QByteArray& i_name)
    {
        for (const QByteArray& l_line : i_lines)
        {
            int l_colon = l_line.indexOf(':');
            if (l_colon > 0 && l_line.left(l_colon).trimmed().toLower() == i_name.toLower())
                return l_line.mid(l_colon + 1).trimmed();
        }
        return QByteArray();
    }
}

// The sockets of the double, on its own thread.
class IgdDoubleWorker : public QObject
{
public:
    explicit IgdDoubleWorker(IgdDouble* ip_owner) : mp_owner(ip_owner) {}

    // Runs on the worker's thread inside Start's blocking call, and stops at the first step that
    // fails, prefixing the reason with the socket concerned.
    bool Bind(QString* o_error)
    {
        mp_http = new QTcpServer(this);
        // Port 0 lets the system pick a free port, which is then published through m_httpPort for
        // DescriptionUrl.
        if (!mp_http->listen(QHostAddress::LocalHost, 0))
        {
            *o_error = "HTTP server: " + mp_http->errorString();
            return false;
        }
        mp_owner->m_httpPort = mp_http->serverPort();
        connect(mp_http, &QTcpServer::newConnection, this, [this] { OnNewConnection(); });

        mp_ssdp = new QUdpSocket(this);
        // SSDP searches go to the fixed port 1900; ShareAddress and ReuseAddressHint let other
        // sockets bind that port as well.
        if (!mp_ssdp->bind(QHostAddress::AnyIPv4, 1900, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
        {
            *o_error = "SSDP socket: " + mp_ssdp->errorString();
            return false;
        }
        // The multicast group is joined on the interface named "lo" only.
        QNetworkInterface l_loopback = QNetworkInterface::interfaceFromName("lo");
        if (!mp_ssdp->joinMulticastGroup(QHostAddress("239.255.255.250"), l_loopback))
        {
            *o_error = "SSDP group: " + mp_ssdp->errorString();
            return false;
        }
        connect(mp_ssdp, &QUdpSocket::readyRead, this, [this] { OnDatagrams(); });
        return true;
    }

private:
    // Drains every waiting datagram in one call; datagrams that are not M-SEARCH are neither
    // counted nor answered.
    void OnDatagrams()
    {
        while (mp_ssdp->hasPendingDatagrams())
        {
            QNetworkDatagram l_datagram = mp_ssdp->receiveDatagram();
            if (!l_datagram.data().startsWith("M-SEARCH"))
                continue;
            mp_owner->RecordSearch();
            QList<IgdDevice> l_devices = mp_owner->Devices();
            // The discovery client puts each new answer in front of its list, so the
            // last device goes out first.
            for (qsizetype l_i = l_devices.size() - 1; l_i >= 0; --l_i)
            {
                const IgdDevice& l_device = l_devices[l_i];
                // The USN ends in the device index modulo 10, so index 12 ends in 2, the same as
                // index 2.
                QByteArray l_answer = "HTTP/1.1 200 OK\r\n"
                                      "CACHE-CONTROL: max-age=120\r\n"
                                      "ST: " + l_device.st + "\r\n"
                                      "USN: uuid:00000000-0000-0000-0000-00000000000" + QByteArray::number(l_i % 10) +
                                      "::" + l_device.st + "\r\n"
                                      "EXT:\r\n"
                                      "SERVER: Linux UPnP/1.1 GatewayDouble/1.0\r\n"
                                      "LOCATION: " + l_device.location + "\r\n"
                                      "\r\n";
                // Each answer is unicast back to the address and port the search came from.
                mp_ssdp->writeDatagram(l_answer, l_datagram.senderAddress(), quint16(l_datagram.senderPort()));
            }
        }
    }

    // Takes every pending connection; each socket's buffer is dropped and the socket deleted later
    // once the peer disconnects.
    void OnNewConnection()
    {
        while (QTcpSocket* lp_socket = mp_http->nextPendingConnection())
        {
            connect(lp_socket, &QTcpSocket::readyRead, this, [this, lp_socket] { OnHttpData(lp_socket); });
            connect(lp_socket, &QTcpSocket::disconnected, this, [this, lp_socket] {
                m_buffers.remove(lp_socket);
                lp_socket->deleteLater();
            });
        }
    }

    // Returns early until the blank line after the headers and the full body are both buffered;
    // with headers ending at offset 100 and Content-Length 50, it waits for 154 bytes.
    void OnHttpData(QTcpSocket* ip_socket)
    {
        QByteArray& l_buffer = m_buffers[ip_socket];
        l_buffer += ip_socket->readAll();
        int l_end = l_buffer.indexOf("\r\n\r\n");
        if (l_end < 0)
            return;
        QList<QByteArray> l_lines = l_buffer.left(l_end).split('\n');
        for (QByteArray& l_line : l_lines)
            l_line = l_line.trimmed();
        // Without a Content-Length header the length reads as 0 and the body is empty.
        qsizetype l_length = HeaderValue(l_lines, "Content-Length").toLongLong();
        if (l_buffer.size() < l_end + 4 + l_length)
            return;
        QByteArray l_body = l_buffer.mid(l_end + 4, l_length);
        m_buffers.remove(ip_socket);

        QList<QByteArray> l_requestLine = l_lines.value(0).split(' ');
        IgdRequest l_request;
        l_request.method = l_requestLine.value(0);
        l_request.path = l_requestLine.value(1);
        l_request.soapAction = HeaderValue(l_lines, "SOAPAction");
        // A SOAPAction value wrapped in double quotes is stored without them.
        if (l_request.soapAction.startsWith('"') && l_request.soapAction.endsWith('"'))
            l_request.soapAction = l_request.soapAction.mid(1, l_request.soapAction.size() - 2);
        if (l_request.method == "POST")
            ParseSoap(l_body, l_request);
        // Every request is recorded, GETs and unknown paths included, before the answer is chosen;
        // only AddPortMapping and DeletePortMapping use up a scripted result.
        int l_result = mp_owner->RecordRequest(l_request);

        QByteArray l_response;
        // A GET of the description serves it; a control POST with an action answers an empty
        // "<action>Response" element on result 0, or a 500 SOAP fault carrying the result as
        // errorCode; anything else gets 404.
        if (l_request.method == "GET" && l_request.path == kDescriptionPath)
            l_response = HttpResponse("200 OK", "text/xml; charset=\"utf-8\"", Description());
        else if (l_request.method == "POST" && l_request.path == kControlPath && !l_request.action.isEmpty() && l_result == 0)
            l_response = HttpResponse("200 OK", "text/xml; charset=\"utf-8\"",
                                      Envelope("<u:" + l_request.action.toLatin1() + "Response xmlns:u=\"" +
                                               kServiceType + "\"/>"));
        else if (l_request.method == "POST" && l_request.path == kControlPath && !l_request.action.isEmpty())
            l_response = HttpResponse("500 Internal Server Error", "text/xml; charset=\"utf-8\"",
                                      Envelope("<s:Fault><faultcode>s:Client</faultcode>"
                                               "<faultstring>UPnPError</faultstring><detail>"
                                               "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                                               "<errorCode>" + QByteArray::number(l_result) + "</errorCode>"
                                               "<errorDescription>Double</errorDescription>"
                                               "</UPnPError></detail></s:Fault>"));
        else
            l_response = HttpResponse("404 Not Found", "text/plain", "");
        ip_socket->write(l_response);
        // The socket closes after the queued answer has been written, ending one request per
        // connection.
        ip_socket->disconnectFromHost();
    }

    IgdDouble* mp_owner;
    QTcpServer* mp_http = nullptr;
    QUdpSocket* mp_ssdp = nullptr;
    QMap<QTcpSocket*, QByteArray> m_buffers;
};

IgdDouble::IgdDouble() = default;

// A double that was never started has no thread or worker to tear down.
IgdDouble::~IgdDouble()
{
    if (!mp_thread)
        return;
    QObject* lp_worker = mp_worker;
    // The worker is deleted on its own thread, and the blocking call waits until its sockets are
    // gone before the thread is asked to quit.
    QMetaObject::invokeMethod(lp_worker, [lp_worker] { delete lp_worker; }, Qt::BlockingQueuedConnection);
    mp_thread->quit();
    mp_thread->wait();
}

// The thread runs before the worker moves onto it, so the queued Bind call is executed there.
bool IgdDouble::Start(QString* o_error)
{
    mp_thread = std::make_unique<QThread>();
    mp_thread->start();
    IgdDoubleWorker* lp_worker = new IgdDoubleWorker(this);
    lp_worker->moveToThread(mp_thread.get());
    mp_worker = lp_worker;
    bool l_bound = false;
    QString l_error;
    // The call blocks until Bind returns, so the locals captured by reference still exist when
    // Bind writes them.
    QMetaObject::invokeMethod(lp_worker, [&] { l_bound = lp_worker->Bind(&l_error); }, Qt::BlockingQueuedConnection);
    if (o_error)
        *o_error = l_error;
    return l_bound;
}

QByteArray IgdDouble::DescriptionUrl() const
{
    QMutexLocker l_lock(&m_mutex);
    // Before Start the port is still 0.
    return "http://127.0.0.1:" + QByteArray::number(m_httpPort) + kDescriptionPath;
}

QByteArray IgdDouble::ServiceType()
{
    return kServiceType;
}

QByteArray IgdDouble::ControlPath()
{
    return kControlPath;
}

void IgdDouble::SetDevices(const QList<IgdDevice>& i_devices)
{
    QMutexLocker l_lock(&m_mutex);
    m_devices = i_devices;
}

void IgdDouble::SetAddResults(const QList<int>& i_results)
{
    QMutexLocker l_lock(&m_mutex);
    m_addResults = i_results;
}

void IgdDouble::SetDeleteResults(const QList<int>& i_results)
{
    QMutexLocker l_lock(&m_mutex);
    m_deleteResults = i_results;
}

QList<IgdRequest> IgdDouble::Requests() const
{
    QMutexLocker l_lock(&m_mutex);
    return m_requests;
}

int IgdDouble::SearchCount() const
{
    QMutexLocker l_lock(&m_mutex);
    return m_searches;
}

QList<IgdDevice> IgdDouble::Devices() const
{
    QMutexLocker l_lock(&m_mutex);
    return m_devices;
}

void IgdDouble::RecordSearch()
{
    QMutexLocker l_lock(&m_mutex);
    ++m_searches;
}

// Picks the scripted list by action name and pops its first entry; after SetAddResults({718}) the
// first AddPortMapping gets 718 and every later one 0, and any other action always gets 0.
int IgdDouble::RecordRequest(const IgdRequest& i_request)
{
    QMutexLocker l_lock(&m_mutex);
    m_requests.append(i_request);
    QList<int>* lp_results = nullptr;
    if (i_request.action == QLatin1String("AddPortMapping"))
        lp_results = &m_addResults;
    else if (i_request.action == QLatin1String("DeletePortMapping"))
        lp_results = &m_deleteResults;
    if (!lp_results || lp_results->isEmpty())
        return 0;
    return lp_results->takeFirst();
}
