// Why a start could not go on, said where the user will see it.

#include "app/StartFailure.h"

#include "app/SessionEnd.h"
#include "platform/Display.h"

#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>

#include <cstdio>

namespace
{
    // Characters of a name the box may put on one line without a break: far less
    // than its width holds.
    constexpr int UNBROKEN_CHARACTERS = 32;
    constexpr QChar ZERO_WIDTH_SPACE = QChar(0x200B);

    // The text with a place to break a line in every long run of characters that
    // has none: a path breaks after its slashes, but a long folder name would
    // otherwise run past the box's edge.
    QString Breakable(const QString& i_text)
    {
        QString l_text;
        int l_run = 0;
        for (const QChar l_char : i_text)
        {
            l_text += l_char;
            l_run = l_char.isSpace() || l_char == '/' || l_char == '-' ? 0 : l_run + 1;
            if (l_run >= UNBROKEN_CHARACTERS && !l_char.isHighSurrogate())
            {
                l_text += ZERO_WIDTH_SPACE;
                l_run = 0;
            }
        }
        return l_text;
    }
}

namespace StartFailure
{
    QString Message(const QString& i_reason)
    {
        return "Cannot start: " + i_reason;
    }

    std::unique_ptr<QMessageBox> Box(const QString& i_message)
    {
        auto lp_box = std::make_unique<QMessageBox>(QMessageBox::Critical, "Quillfen Client", Breakable(i_message),
                                                    QMessageBox::Ok);
        // Paths and the system's words, never markup.
        lp_box->setTextFormat(Qt::PlainText);
        return lp_box;
    }

    int Report(int& io_argc, char** ip_argv, const QString& i_reason)
    {
        QStringList l_arguments;
        for (int l_index = 0; l_index < io_argc; ++l_index)
            l_arguments << QString::fromLocal8Bit(ip_argv[l_index]);
        return platform::DisplayAvailable(l_arguments) ? ReportInBox(io_argc, ip_argv, i_reason) : Say(i_reason);
    }

    int Say(const QString& i_reason)
    {
        const QByteArray l_line = Message(i_reason).toLocal8Bit() + '\n';
        std::fwrite(l_line.constData(), 1, size_t(l_line.size()), stderr);
        std::fflush(stderr);
        return EXIT_CODE;
    }

    int ReportInBox(int& io_argc, char** ip_argv, const QString& i_reason)
    {
        // First: when the display named cannot be opened (the toolkit then ends the
        // process), this line is all the user gets.
        Say(i_reason);
        const QString l_message = Message(i_reason);
        QApplication l_application(io_argc, ip_argv);
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        // The session's end closes the box as it closes the window.
        SessionEnd::Listen();
        const std::unique_ptr<QMessageBox> lp_box = Box(l_message);
        QObject::connect(lp_box.get(), &QDialog::finished, &l_application, &QCoreApplication::quit);
        lp_box->show();
        SessionEnd::Exec();
        return EXIT_CODE;
    }
}
