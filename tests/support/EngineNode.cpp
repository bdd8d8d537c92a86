/*
 * Runs the engine_node program as a child process for tests. Start launches it with the user name
 * as first argument and the server address in QUILLFEN_SERVER, then waits for its "ready PORT"
 * line and keeps the port. OnReadyRead splits standard output into whole lines in m_lines, which
 * every query searches. Methods that expect an answer note the size of m_lines before sending, so
 * only lines printed after the command count. Quit, Kill and WaitForEnd end the process and gather
 * its last output.
 */
#include "support/EngineNode.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <sys/resource.h>

EngineNode::EngineNode(const QByteArray& i_user, QObject* ip_parent)
    : QObject(ip_parent),
      m_user(i_user)
{
}

EngineNode::~EngineNode()
{
    // A running program is first asked to quit and given ten seconds; only then is it killed.
    if (mp_process != nullptr && mp_process->state() != QProcess::NotRunning)
    {
        mp_process->write("quit\n");
        if (!mp_process->waitForFinished(10000))
        {
            mp_process->kill();
            mp_process->waitForFinished(5000);
        }
    }
}

bool EngineNode::Start(const QString& i_serverAddress, int i_timeoutMs, const QStringList& i_arguments)
{
    const QString l_dir = qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR");
    if (l_dir.isEmpty())
    {
        qWarning("EngineNode: QUILLFEN_TEST_BINARY_DIR is not set");
        return false;
    }
    mp_process = new QProcess(this);
    QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
    l_environment.insert("QUILLFEN_SERVER", i_serverAddress);
    mp_process->setProcessEnvironment(l_environment);
    // A limit of zero or less leaves the child with the limit it inherits.
    if (m_openFileLimit > 0)
    {
        // In the child, before the program runs: the limit is the program's as found.
        const rlim_t l_limit = rlim_t(m_openFileLimit);
        mp_process->setChildProcessModifier([l_limit] {
            const rlimit l_value{l_limit, l_limit};
            setrlimit(RLIMIT_NOFILE, &l_value);
        });
    }
    connect(mp_process, &QProcess::readyReadStandardOutput, this, &EngineNode::OnReadyRead);
    connect(mp_process, &QProcess::readyReadStandardError, this,
            [this] { m_stderr += mp_process->readAllStandardError(); });
    mp_process->start(l_dir + "/tests/engine_node", QStringList{QString::fromLatin1(m_user)} + i_arguments);
    if (!mp_process->waitForStarted(i_timeoutMs))
    {
        qWarning("EngineNode: cannot start %s", qPrintable(l_dir + "/tests/engine_node"));
        return false;
    }
    QByteArray l_ready = WaitForPrefix("ready ", 0, i_timeoutMs);
    if (l_ready.isEmpty())
    {
        qWarning("EngineNode: no ready line; stderr: %s", m_stderr.constData());
        return false;
    }
    // mid(6) skips "ready ". For example, "ready 5123" gives port 5123. A rest that is not a
    // number gives 0, and then Start fails.
    m_port = quint16(l_ready.mid(6).toUInt());
    return m_port != 0;
}

void EngineNode::Command(const QByteArray& i_line)
{
    mp_process->write(i_line + "\n");
}

void EngineNode::OnReadyRead()
{
    // A read may end mid-line, and the tail stays in m_pending until its newline arrives. For
    // example, "state a\nsta" stores "state a" and keeps "sta".
    m_pending += mp_process->readAllStandardOutput();
    qsizetype l_end;
    while ((l_end = m_pending.indexOf('\n')) >= 0)
    {
        m_lines << m_pending.left(l_end);
        m_pending.remove(0, l_end + 1);
    }
}

QStringList EngineNode::LogLines() const
{
    QStringList l_lines;
    for (const QByteArray& l_line : m_lines)
        if (l_line.startsWith("log "))
            l_lines << QString::fromLatin1(l_line.mid(4));
    return l_lines;
}

QStringList EngineNode::Signals() const
{
    QStringList l_lines;
    for (const QByteArray& l_line : m_lines)
        if (l_line.startsWith("signal "))
            l_lines << QString::fromLatin1(l_line.mid(7));
    return l_lines;
}

QStringList EngineNode::LinesAfter(const QByteArray& i_prefix) const
{
    QStringList l_lines;
    const QByteArray l_start = i_prefix + " ";
    for (const QByteArray& l_line : m_lines)
        if (l_line.startsWith(l_start))
            l_lines << QString::fromLatin1(l_line.mid(l_start.size()));
    return l_lines;
}

QString EngineNode::DNetState()
{
    // Counting lines before sending keeps an earlier dnet-state answer from being taken for this
    // one. On timeout the result is empty.
    const qsizetype l_from = m_lines.size();
    Command("dnet-state");
    return QString::fromLatin1(WaitForPrefix("dnet-state ", l_from).mid(11));
}

bool EngineNode::WaitForLine(const QByteArray& i_line, int i_count, int i_timeoutMs)
{
    // This counts matching lines over all output since start, not only over lines after some
    // command.
    return QTest::qWaitFor([&] { return m_lines.count(i_line) >= i_count; }, i_timeoutMs);
}

QByteArray EngineNode::WaitForPrefix(const QByteArray& i_prefix, qsizetype i_from, int i_timeoutMs)
{
    QByteArray l_found;
    // What was found is the answer: empty when nothing came in time.
    (void)QTest::qWaitFor(
        [&] {
            for (qsizetype l_index = i_from; l_index < m_lines.size(); ++l_index)
                if (m_lines[l_index].startsWith(i_prefix))
                {
                    l_found = m_lines[l_index];
                    return true;
                }
            // Once the program has ended no answer can come, so the wait stops early and the
            // result stays empty.
            return mp_process->state() == QProcess::NotRunning;
        },
        i_timeoutMs);
    return l_found;
}

QString EngineNode::State()
{
    const qsizetype l_from = m_lines.size();
    Command("state");
    return QString::fromLatin1(WaitForPrefix("state ", l_from).mid(6));
}

QByteArray EngineNode::TransferLine(const QByteArray& i_prefix)
{
    return TransferLines(i_prefix).value(0);
}

QList<QByteArray> EngineNode::TransferLines(const QByteArray& i_prefix)
{
    QList<QByteArray> l_found;
    const qsizetype l_from = m_lines.size();
    Command("status");
    // Without the closing status-end line nothing is returned, so a report that is only partly
    // printed is never used.
    if (WaitForPrefix("status-end", l_from).isEmpty())
        return l_found;
    // Only the lines printed between the command and status-end are checked.
    for (qsizetype l_index = l_from; l_index < m_lines.size() && m_lines[l_index] != "status-end"; ++l_index)
        if (m_lines[l_index].startsWith(i_prefix))
            l_found << m_lines[l_index];
    return l_found;
}

int EngineNode::Quit(int i_timeoutMs)
{
    if (mp_process == nullptr)
        return -1;
    if (mp_process->state() != QProcess::NotRunning)
    {
        Command("quit");
        if (!mp_process->waitForFinished(i_timeoutMs))
        {
            mp_process->kill();
            mp_process->waitForFinished(5000);
            return -1;
        }
    }
    // Output and error text printed just before exit may not have arrived through the signals yet,
    // so both are read here.
    OnReadyRead();
    m_stderr += mp_process->readAllStandardError();
    // A crash counts as -1, just like a kill.
    if (mp_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return mp_process->exitCode();
}

void EngineNode::Kill()
{
    if (mp_process == nullptr || mp_process->state() == QProcess::NotRunning)
        return;
    mp_process->kill();
    mp_process->waitForFinished(10000);
}

bool EngineNode::WaitForEnd(int i_timeoutMs)
{
    if (mp_process == nullptr)
        return true;
    // Even on timeout, the output printed so far is collected into m_lines.
    const bool l_ended = QTest::qWaitFor([&] { return mp_process->state() == QProcess::NotRunning; }, i_timeoutMs);
    OnReadyRead();
    return l_ended;
}
