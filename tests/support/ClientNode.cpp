/*
 * Drives a separate client_node process for tests: it starts the process with a profile folder,
 * the offscreen platform and the server address in its environment, writes text commands to its
 * standard input, and reads its standard output as lines. OnReadyRead splits that output into
 * m_lines. Ask, Rows, WaitForLines and WaitReady scan those lines while QTest::qWaitFor spins the
 * event loop, and each wait also ends early once the process has exited. Start must come before
 * any command, and a new Start drops the old process and its collected output. Quit and the
 * destructor send "quit" and fall back to killing the process.
 */
#include "support/ClientNode.h"

#include "platform/ProfileFolder.h"

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

ClientNode::ClientNode(const QString& i_profile, QObject* ip_parent) : QObject(ip_parent), m_profile(i_profile) {}

// Asks for a clean quit first and gives it 15 s, then kills the process and waits up to 5 s more.
ClientNode::~ClientNode()
{
    if (IsRunning())
    {
        mp_process->write("quit\n");
        if (!mp_process->waitForFinished(15000))
        {
            mp_process->kill();
            mp_process->waitForFinished(5000);
        }
    }
}

void ClientNode::SetProfileEnvironment(QProcessEnvironment& io_environment, const QString& i_profile)
{
    platform::UseProfileFolder(io_environment, i_profile);
    io_environment.insert("QT_QPA_PLATFORM", "offscreen");
}

// Turns "key=value" pairs into alternating i_option and pair arguments, and adds use_upnp=no and a
// listening port unless the caller named them. For example, {"a=1"} gives i_option, a=1, i_option,
// use_upnp=no, i_option, listening_port=N.
QStringList ClientNode::Seed(const QStringList& i_pairs, const QString& i_option)
{
    QStringList l_pairs = i_pairs;
    auto l_named = [&l_pairs](const QString& i_key) {
        for (const QString& l_pair : l_pairs)
            if (l_pair.startsWith(i_key + "="))
                return true;
        return false;
    };
    if (!l_named("use_upnp"))
        l_pairs << "use_upnp=no";
    if (!l_named("listening_port"))
    {
        // The listener binds port 0 on localhost so the system picks a port that is free at that
        // moment; the listener closes when l_probe leaves scope.
        QTcpServer l_probe;
        l_probe.listen(QHostAddress::LocalHost, 0);
        l_pairs << "listening_port=" + QString::number(l_probe.serverPort());
    }
    QStringList l_arguments;
    for (const QString& l_pair : l_pairs)
        l_arguments << i_option << l_pair;
    return l_arguments;
}

bool ClientNode::Start(const QString& i_serverAddress, const QStringList& i_arguments, bool i_waitReady, int i_timeoutMs)
{
    const QString l_dir = qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR");
    if (l_dir.isEmpty())
    {
        qWarning("ClientNode: QUILLFEN_TEST_BINARY_DIR is not set");
        return false;
    }
    // Deleting a still-running QProcess kills it. The buffers are cleared so that line indexes
    // start at zero for the new run.
    delete mp_process;
    m_lines.clear();
    m_pending.clear();
    m_stderr.clear();
    mp_process = new QProcess(this);
    QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
    SetProfileEnvironment(l_environment, m_profile);
    l_environment.insert("QUILLFEN_SERVER", i_serverAddress);
    mp_process->setProcessEnvironment(l_environment);
    // Standard output goes line by line through OnReadyRead; standard error is only gathered
    // whole, for the warning in WaitReady.
    connect(mp_process, &QProcess::readyReadStandardOutput, this, &ClientNode::OnReadyRead);
    connect(mp_process, &QProcess::readyReadStandardError, this, [this] { m_stderr += mp_process->readAllStandardError(); });
    mp_process->start(l_dir + "/tests/client_node", i_arguments);
    if (!mp_process->waitForStarted(i_timeoutMs))
    {
        qWarning("ClientNode: cannot start %s", qPrintable(l_dir + "/tests/client_node"));
        return false;
    }
    // With i_waitReady false, the caller must wait for readiness itself, as StartOffline does
    // after answering the dialog.
    return !i_waitReady || WaitReady(i_timeoutMs);
}

// Readiness is awaited only after the username/password modal has appeared and been answered with
// false.
bool ClientNode::StartOffline(const QString& i_serverAddress, const QStringList& i_arguments, int i_timeoutMs)
{
    return Start(i_serverAddress, i_arguments, false, i_timeoutMs)
        && WaitForModal("ChangeUsernamePasswordDialog|Set Username/Password", i_timeoutMs) && Answer(false)
        && WaitReady(i_timeoutMs);
}

bool ClientNode::WaitReady(int i_timeoutMs)
{
    // The wait stops as soon as the process ends, but only IsReady decides the result, so an exit
    // before the ready line returns false without using up the whole timeout.
    const bool l_ready = QTest::qWaitFor([this] { return IsReady() || !IsRunning(); }, i_timeoutMs) && IsReady();
    if (!l_ready)
        qWarning("ClientNode: no ready line; stdout: %s stderr: %s", m_lines.join("\n").constData(), m_stderr.constData());
    return l_ready;
}

void ClientNode::Command(const QString& i_line)
{
    if (mp_process != nullptr)
        mp_process->write(i_line.toUtf8() + "\n");
}

// Only lines that arrive after the command are searched, so an older answer with the same prefix
// is never taken. The result is the rest of the first line that starts with i_answer, e.g. "3"
// from "rows 3". A line starting with "error " is returned whole, and a null string means no
// answer came before the timeout or the exit.
QString ClientNode::Ask(const QString& i_command, const QString& i_answer, int i_timeoutMs)
{
    const qsizetype l_from = m_lines.size();
    Command(i_command);
    const QByteArray l_prefix = i_answer.toUtf8();
    QString l_found;
    (void)QTest::qWaitFor(
        [&] {
            for (qsizetype l_index = l_from; l_index < m_lines.size(); ++l_index)
                if (m_lines[l_index].startsWith(l_prefix) || m_lines[l_index].startsWith("error "))
                {
                    l_found = QString::fromUtf8(m_lines[l_index].mid(m_lines[l_index].startsWith("error ") ? 0 : l_prefix.size()));
                    // An answer that is only its prefix is empty, not missing.
                    if (l_found.isNull())
                        l_found = QString("");
                    return true;
                }
            return !IsRunning();
        },
        i_timeoutMs);
    return l_found;
}

// Collects the "row " lines printed since before the question until the announced count has
// arrived; mid drops any extra lines. An error answer converts to a count of 0, which gives an
// empty list at once.
QStringList ClientNode::Rows(const QString& i_name)
{
    const qsizetype l_from = m_lines.size();
    const int l_count = Ask("rows " + i_name, "rows ").toInt();
    QStringList l_rows;
    (void)QTest::qWaitFor(
        [&] {
            l_rows.clear();
            for (qsizetype l_index = l_from; l_index < m_lines.size(); ++l_index)
                if (m_lines[l_index].startsWith("row "))
                    l_rows << QString::fromUtf8(m_lines[l_index].mid(4));
            return l_rows.size() >= l_count || !IsRunning();
        }, kPatientWaitMs);
    return l_rows.mid(0, l_count);
}

// Counts whole lines equal to i_line, so the i_count-th copy is awaited; after an early exit, the
// final count alone decides.
bool ClientNode::WaitForLines(const QByteArray& i_line, int i_count, int i_timeoutMs)
{
    return QTest::qWaitFor([&] { return m_lines.count(i_line) >= i_count || !IsRunning(); }, i_timeoutMs)
        && m_lines.count(i_line) >= i_count;
}

// Each space-separated pair in i_expected must appear as a word of the state, in any order; an
// empty i_expected gives true.
bool ClientNode::HasState(const QString& i_name, const QString& i_expected)
{
    const QStringList l_state = State(i_name).split(' ');
    for (const QString& l_pair : i_expected.split(' ', Qt::SkipEmptyParts))
        if (!l_state.contains(l_pair))
            return false;
    return true;
}

// Returns true only if the process is still running when the wait ends, even if the modal prefix
// was seen before it exited.
bool ClientNode::WaitForModal(const QString& i_prefix, int i_timeoutMs)
{
    return QTest::qWaitFor([&] { return Modal().startsWith(i_prefix) || !IsRunning(); }, i_timeoutMs) && IsRunning();
}

// Expects exactly four numbers, x y width height; any other count gives an empty QRect.
QRect ClientNode::Geometry()
{
    const QStringList l_numbers = Ask("geometry", "geometry ").split(' ');
    if (l_numbers.size() != 4)
        return QRect();
    return QRect(l_numbers[0].toInt(), l_numbers[1].toInt(), l_numbers[2].toInt(), l_numbers[3].toInt());
}

int ClientNode::Quit(int i_timeoutMs)
{
    if (mp_process == nullptr)
        return -1;
    if (IsRunning())
        Command("quit");
    return WaitForExit(i_timeoutMs);
}

// Returns -1 for a process that never started, for a timeout (after killing it) and for a crash;
// otherwise it returns the exit code.
int ClientNode::WaitForExit(int i_timeoutMs)
{
    if (mp_process == nullptr)
        return -1;
    if (IsRunning() && !QTest::qWaitFor([this] { return !IsRunning(); }, i_timeoutMs))
    {
        mp_process->kill();
        mp_process->waitForFinished(5000);
        return -1;
    }
    if (mp_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return mp_process->exitCode();
}

bool ClientNode::IsRunning() const
{
    return mp_process != nullptr && mp_process->state() != QProcess::NotRunning;
}

qint64 ClientNode::ProcessId() const
{
    return mp_process == nullptr ? 0 : mp_process->processId();
}

// Output arrives in arbitrary chunks, and bytes after the last newline wait in m_pending. For
// example, "ready\nro" followed by "ws 2\n" yields the lines "ready" and "rows 2".
void ClientNode::OnReadyRead()
{
    m_pending += mp_process->readAllStandardOutput();
    qsizetype l_end;
    while ((l_end = m_pending.indexOf('\n')) >= 0)
    {
        m_lines << m_pending.left(l_end);
        m_pending.remove(0, l_end + 1);
    }
}
