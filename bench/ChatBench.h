#pragma once

// What the private-chat window benchmarks share: the body of a private message as
// the server relays it, a profile of the program's own for each measuring process,
// and the main window started as the program starts it.

#include "app/MainWindow.h"
#include "data/MemStream.h"
#include "platform/ProfileFolder.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <string>

namespace ChatBench
{
    constexpr unsigned int PRIVATE_CHAT = 22;

    inline MemStream PrivateChatBody(unsigned int i_id, const std::string& i_user, const std::string& i_text)
    {
        MemStream l_body;
        l_body.Write(i_id);
        l_body.Write(static_cast<unsigned int>(1700000000));
        l_body.Write(i_user);
        l_body.Write(i_text);
        l_body.Write(static_cast<unsigned char>(1));
        return l_body;
    }

    // The process's data file, logs and downloads in the folder, not the user's.
    inline void UsePrivateProfile(const QTemporaryDir& i_profile)
    {
        QProcessEnvironment l_environment;
        platform::UseProfileFolder(l_environment, i_profile.path());
        for (const QString& l_name : l_environment.keys())
            qputenv(l_name.toLocal8Bit().constData(), l_environment.value(l_name).toLocal8Bit());
    }

    // The data file the window starts from, saved by this program run again with
    // --seed (SharesBench::SaveWindowDataFile); false when that run failed.
    inline bool Seeded()
    {
        return QProcess::execute(QCoreApplication::applicationFilePath(), {"--seed"}) == 0;
    }

    // The window as the program starts it, in one style and without a tray, shown;
    // the first-run dialog is turned away.
    inline std::unique_ptr<MainWindow> StartWindow()
    {
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        MainWindow::s_isSystemTrayAvailable = [] { return false; };
        QTimer l_answerer;
        QObject::connect(&l_answerer, &QTimer::timeout, [] {
            if (auto* lp_dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                lp_dialog->reject();
        });
        l_answerer.start(10);
        auto lp_window = std::make_unique<MainWindow>();
        l_answerer.stop();
        lp_window->show();
        return lp_window;
    }
}
