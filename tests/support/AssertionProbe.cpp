/*
 * Runs a registered function in a fresh copy of this test binary and reports how that copy ended.
 * RegisterAssertionCase fills a name-to-function table, RunAssertionCaseIfChild runs the entry
 * named by QF_ASSERT_CASE and exits, and RunAssertionCaseInChild starts the child with that
 * variable set.
 */
#include "AssertionProbe.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <cstdio>
#include <cstdlib>

namespace
{
    // A function-local static, so registrations made from static initialisers in other files find
    // the table already built, whatever the initialisation order.
    QMap<QString, void (*)()>& Cases()
    {
        static QMap<QString, void (*)()> s_cases;
        return s_cases;
    }
}

void RegisterAssertionCase(const QString& i_case, void (*ip_function)())
{
    Cases().insert(i_case, ip_function);
}

void RunAssertionCaseIfChild()
{
    QByteArray l_case = qgetenv("QF_ASSERT_CASE");
    if (l_case.isEmpty())
        return;
    auto l_it = Cases().find(QString::fromUtf8(l_case));
    if (l_it == Cases().end())
    {
        std::fprintf(stderr, "no such assertion case\n");
        std::_Exit(3);
    }
    (*l_it)();
    std::fprintf(stderr, "assertion case returned\n");
    std::_Exit(0);
}

AssertionResult RunAssertionCaseInChild(const QString& i_case)
{
    QProcess l_process;
    QProcessEnvironment l_env = QProcessEnvironment::systemEnvironment();
    l_env.insert("QF_ASSERT_CASE", i_case);
    // The child stops on purpose; a sanitizer's report of that stop is noise here.
    l_env.insert("ASAN_OPTIONS", "detect_leaks=0:handle_abort=0");
    l_process.setProcessEnvironment(l_env);
    l_process.start(QCoreApplication::applicationFilePath(), QStringList() << "-silent");
    l_process.waitForFinished(60000);
    AssertionResult l_result;
    // A nonzero exit code counts as a stop too, so the unknown-case exit 3 also sets crashed; a
    // case that returned exits with 0 and leaves it false.
    l_result.crashed = l_process.exitStatus() == QProcess::CrashExit || l_process.exitCode() != 0;
    l_result.standardError = l_process.readAllStandardError();
    return l_result;
}
