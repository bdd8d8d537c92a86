#pragma once

// Drives the helper program client_node (tests/support/main_client_node.cpp): the
// real client window in its own process, offscreen. The commands are described at
// the top of main_client_node.cpp; this class starts the program with the folders
// of one "installation" (a profile folder: its data file, logs and temporary files),
// sends commands and waits for their answers. Starting again with the same profile
// is a restart of the same client.
//
//   ClientNode l_client(l_profile.path());
//   QVERIFY(l_client.Start(l_server.Address(), {"--seed", "use_upnp=no"}));
//   QCOMPARE(l_client.Text("usernameEdit"), QString("alice"));
//   QCOMPARE(l_client.Quit(), 0);          // a sanitizer report fails here
//
// The program is found at $QUILLFEN_TEST_BINARY_DIR/tests/client_node.

#include "support/Patience.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>

class QProcess;

class ClientNode : public QObject
{
    Q_OBJECT
public:
    explicit ClientNode(const QString& i_profile, QObject* ip_parent = nullptr);
    // Ends the program if it still runs (quit, then kill).
    ~ClientNode() override;

    // The environment of a client that keeps its files under i_profile.
    static void SetProfileEnvironment(class QProcessEnvironment& io_environment, const QString& i_profile);

    // The arguments that seed a data file with these settings, plus the two every
    // window test needs unless it names them: use_upnp "no" (no gateway search) and
    // a listening_port that is free now (the server must hear a real port).
    static QStringList Seed(const QStringList& i_pairs, const QString& i_option = "--seed");

    // Starts the program against the server at i_serverAddress; with i_waitReady,
    // waits until the window is built and shown.
    bool Start(const QString& i_serverAddress, const QStringList& i_arguments = {}, bool i_waitReady = true,
               int i_timeoutMs = kPatientWaitMs);
    bool WaitReady(int i_timeoutMs = kPatientWaitMs);
    // Starts a client that has no username stored: cancels the first-run dialog and
    // waits for the window, which stays offline.
    bool StartOffline(const QString& i_serverAddress, const QStringList& i_arguments = {}, int i_timeoutMs = kPatientWaitMs);
    bool IsReady() const { return m_lines.contains("ready"); }

    void Command(const QString& i_line);
    // Sends the command and returns its answer: the first new line that starts with
    // i_answer (without it), or a null string on timeout.
    QString Ask(const QString& i_command, const QString& i_answer, int i_timeoutMs = kPatientWaitMs);

    QString Text(const QString& i_name) { return Ask("text " + i_name, "text "); }
    QStringList Rows(const QString& i_name);
    QString State(const QString& i_name) { return Ask("state " + i_name, "state "); }
    // Whether the state of i_name holds every "word=value" of i_expected.
    bool HasState(const QString& i_name, const QString& i_expected);
    QString Modal() { return Ask("modal", "modal "); }
    // Waits until the open modal widget's description starts with i_prefix.
    bool WaitForModal(const QString& i_prefix, int i_timeoutMs = kPatientWaitMs);
    bool Answer(bool i_accept) { return Ask(i_accept ? "accept" : "reject", "answered") == ""; }
    // Waits until i_line has been printed at least i_count times in total.
    bool WaitForLines(const QByteArray& i_line, int i_count, int i_timeoutMs = kPatientWaitMs);
    QString Icon() { return Ask("icon", "icon "); }
    // The setting's value, or "-missing-".
    QString Setting(const QString& i_key) { return Ask("setting " + i_key, "setting "); }
    int Connection() { return Ask("connection", "connection ").toInt(); }
    QRect Geometry();

    // Sends "quit" and waits for the exit; returns the exit code, or -1 when the
    // program crashed or had to be killed.
    int Quit(int i_timeoutMs = kPatientWaitMs);
    // Waits for the program to end by itself.
    int WaitForExit(int i_timeoutMs = kPatientWaitMs);
    bool IsRunning() const;
    qint64 ProcessId() const;

    const QList<QByteArray>& Lines() const { return m_lines; }
    QByteArray StandardError() const { return m_stderr; }

private:
    void OnReadyRead();

    QString m_profile;
    QProcess* mp_process = nullptr;
    QByteArray m_pending;
    QList<QByteArray> m_lines;
    QByteArray m_stderr;
};
