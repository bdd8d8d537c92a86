#pragma once

// Drives the helper program engine_node (tests/support/main_engine_node.cpp): a
// second, complete client engine in its own process, so that end-to-end tests have
// two real instances talking over loopback. The protocol is described at the top of
// main_engine_node.cpp; this class starts the program, sends commands and collects
// the lines it prints.
//
//   EngineNode l_bob("bob");
//   QVERIFY(l_bob.Start(l_server.Address()));       // waits for "ready <port>"
//   l_bob.Command("login");
//   QVERIFY(l_bob.WaitForLine("logged-in"));
//   ...
//   QCOMPARE(l_bob.Quit(), 0);                      // a sanitizer report fails here
//
// The program is found at $QUILLFEN_TEST_BINARY_DIR/tests/engine_node. Wait...
// helpers spin the event loop until their condition holds or the time runs out.

#include "support/Patience.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QProcess;

class EngineNode : public QObject
{
    Q_OBJECT
public:
    explicit EngineNode(const QByteArray& i_user, QObject* ip_parent = nullptr);
    // Ends the program if it still runs (quit, then kill).
    ~EngineNode() override;

    // The program starts with this soft and hard open-file limit (0, the default:
    // the test's own). Set before Start.
    void SetOpenFileLimit(int i_limit) { m_openFileLimit = i_limit; }
    // Starts the program against the server at i_serverAddress ("127.0.0.1:port")
    // and waits until it listens. i_arguments follow the user name ("dnet").
    bool Start(const QString& i_serverAddress, int i_timeoutMs = kPatientWaitMs, const QStringList& i_arguments = {});
    const QByteArray& User() const { return m_user; }
    quint16 Port() const { return m_port; }

    void Command(const QByteArray& i_line);

    // Every line printed so far, in order.
    const QList<QByteArray>& Lines() const { return m_lines; }
    // The "log" lines as "LEVEL text", in order.
    QStringList LogLines() const;
    // The "signal" lines without the word "signal".
    QStringList Signals() const;
    // The lines that start with i_prefix + " ", without it ("dnet" gives the
    // distributed-network log lines as "LEVEL text").
    QStringList LinesAfter(const QByteArray& i_prefix) const;
    // The node's distributed-network state (the "dnet-state" command).
    QString DNetState();
    bool HasLine(const QByteArray& i_line) const { return m_lines.contains(i_line); }
    // Waits until i_line has been printed at least i_count times in total.
    bool WaitForLine(const QByteArray& i_line, int i_count = 1, int i_timeoutMs = kPatientWaitMs);
    // Waits for the first line after index i_from that starts with i_prefix; returns
    // it, or an empty array on timeout.
    QByteArray WaitForPrefix(const QByteArray& i_prefix, qsizetype i_from = 0, int i_timeoutMs = kPatientWaitMs);
    // The node's peer-messaging state (the "state" command).
    QString State();
    // (transfers) The node's status line about one transfer, asked for now: the first
    // that starts with i_prefix ("transfer download USER PATH STATUS POSITION",
    // "transfer upload USER PATH STATUS"), or an empty array.
    QByteArray TransferLine(const QByteArray& i_prefix);
    // All of them that start with i_prefix, in the node's order.
    QList<QByteArray> TransferLines(const QByteArray& i_prefix);
    // Sends "quit" and waits for the exit; returns the exit code, or -1 when the
    // program crashed or had to be killed.
    int Quit(int i_timeoutMs = kPatientWaitMs);
    // Ends the program at once (SIGKILL), as a crash or a power cut would.
    void Kill();
    // Waits until the program has ended by itself (an "end-on" line, a crash);
    // true once it has.
    bool WaitForEnd(int i_timeoutMs = kPatientWaitMs);
    QByteArray StandardError() const { return m_stderr; }

private:
    void OnReadyRead();

    QByteArray m_user;
    QProcess* mp_process = nullptr;
    QByteArray m_pending;
    QList<QByteArray> m_lines;
    QByteArray m_stderr;
    quint16 m_port = 0;
    int m_openFileLimit = 0;
};
