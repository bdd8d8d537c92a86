#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

#include <memory>

class QThread;
class QObject;

// One device that the double announces in its answer to an SSDP search.
struct IgdDevice
{
    QByteArray st;       // the service or device type
    QByteArray location; // the URL of the device description
};

// One HTTP request that reached the double.
struct IgdRequest
{
    QByteArray method;                  // "GET", "POST"
    QByteArray path;                    // "/rootDesc.xml", "/ctl/IPConn"
    QByteArray soapAction;              // the SOAPAction header without quotes, or empty
    QString action;                     // the SOAP action's element name, or empty
    QMap<QString, QString> arguments;   // the SOAP action's arguments by name
};

// A UPnP internet gateway on loopback: an SSDP responder on UDP port 1900 (member
// of 239.255.255.250 on the loopback interface) that answers every M-SEARCH with
// the configured devices, and an HTTP server on 127.0.0.1 that serves a gateway
// description and answers the SOAP actions AddPortMapping and DeletePortMapping.
// It runs on a thread of its own, so that a caller may block in UPnP calls. Only
// ever start it inside a private network namespace: it takes part in multicast.
class IgdDouble
{
public:
    IgdDouble();
    ~IgdDouble();

    // Binds both sockets; false (and the reason) when either cannot be bound.
    bool Start(QString* o_error = nullptr);

    // The URL of the gateway description that the HTTP server serves.
    QByteArray DescriptionUrl() const;
    // The WAN connection service that the description offers, and its control path.
    static QByteArray ServiceType();
    static QByteArray ControlPath();

    // The devices of every SSDP answer. The discovery client keeps the devices of
    // one answer in this order.
    void SetDevices(const QList<IgdDevice>& i_devices);
    // Results of successive AddPortMapping / DeletePortMapping actions: 0 answers
    // success, any other value a UPnP error with that code. When the list is used
    // up, every further action succeeds.
    void SetAddResults(const QList<int>& i_results);
    void SetDeleteResults(const QList<int>& i_results);

    QList<IgdRequest> Requests() const;
    int SearchCount() const; // M-SEARCH datagrams received

private:
    friend class IgdDoubleWorker;

    // Called on the double's thread.
    QList<IgdDevice> Devices() const;
    void RecordSearch();
    int RecordRequest(const IgdRequest& i_request); // returns the result to answer

    mutable QMutex m_mutex;
    QList<IgdDevice> m_devices;
    QList<int> m_addResults;
    QList<int> m_deleteResults;
    QList<IgdRequest> m_requests;
    int m_searches = 0;
    quint16 m_httpPort = 0;

    std::unique_ptr<QThread> mp_thread;
    QObject* mp_worker = nullptr; // lives on mp_thread
};
