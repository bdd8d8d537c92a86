#pragma once

#include <QObject>

#include <string>

class QTcpSocket;

// The download and upload queues and the file connections that serve them.
class TransferQueueManager : public QObject
{
    Q_OBJECT

public:
    // Sets the global transferQueueManager to the new object and gives the setting
    // transfer_req_counter the value "1", which a stored value replaces when the
    // data file is loaded. Needs the setting types global and global_value. Takes
    // the file links of peer messaging when it exists.
    explicit TransferQueueManager(QObject* ip_parent = nullptr);
    ~TransferQueueManager() override;

    // Whether an upload slot is free for a new upload, and how many uploads wait.
    bool IsFreeToUpload();
    int QueuedUploadCount();

public slots:
    // A peer opened a file connection for transfer request i_req. The socket is
    // ours from here on, whatever becomes of it; one that no transfer waits for is
    // closed and deleted through the event loop.
    void OnFileConnection(std::string i_user, QTcpSocket* ip_socket, uint i_req);
};

extern TransferQueueManager* transferQueueManager;
