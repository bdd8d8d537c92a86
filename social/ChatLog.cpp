#include "social/ChatLog.h"

#include "social/ChatLogLength.h"
#include "social/Latin1.h"

#include "data/Utils.h"
#include "server/Server.h"

#include <QLineEdit>

#include <QTextBrowser>
#include <QTextDocument>

namespace
{
    QString NameAndText(const QString& i_name, const QString& i_text)
    {
        return "[<font color=\"blue\">" + i_name + "</font>] " + i_text;
    }

    // One character per byte: escaping changes no other byte, and the line is read as
    // UTF-8 only once whole.
    QString EscapedText(const std::string& i_bytes)
    {
        return EscapeHTML(Latin1Text(i_bytes));
    }
}

std::optional<QString> TrimmedChatHtml(const QString& i_html)
{
    if (i_html.size() <= CHAT_LOG_MAX_HTML)
        return std::nullopt;
    QString l_rest = i_html.mid(CHAT_LOG_CUT);
    // The rest of the line the cut ends in goes too, so no broken tag starts the log.
    const qsizetype l_lineEnd = l_rest.indexOf('\n');
    if (l_lineEnd >= 0)
        l_rest.remove(0, l_lineEnd + 1);
    return l_rest;
}

QString ReceivedChatLine(const std::string& i_user, const std::string& i_text)
{
    const QByteArray l_line = NameAndText(EscapedText(i_user), EscapedText(i_text)).toLatin1();
    return ConvertLinks(QString::fromUtf8(l_line));
}

QString OwnChatLine(const QString& i_name, const QString& i_text)
{
    return ConvertLinks(NameAndText(EscapeHTML(i_name), EscapeHTML(i_text)));
}

QString StatusChatLine(const std::string& i_text)
{
    return ConvertLinks("* <font color=\"green\">" + EscapeHTML(Latin1Text(i_text)) + "</font>");
}

void AppendChatLine(QTextBrowser* ip_log, const QString& i_line)
{
    ChatLogLength* lp_length = ChatLogLength::Of(ip_log);
    // An empty log is under any bound, and its first line measures it anyway.
    const bool l_underBound = ip_log->document()->isEmpty() || lp_length->Length() <= CHAT_LOG_MAX_HTML;
    const std::optional<QString> l_kept = l_underBound ? std::nullopt : TrimmedChatHtml(ip_log->document()->toHtml());
    if (!l_kept)
    {
        lp_length->Append(i_line);
        return;
    }
    ip_log->setUpdatesEnabled(false);
    ip_log->clear();
    ip_log->append(*l_kept);
    ip_log->append(i_line);
    ip_log->setUpdatesEnabled(true);
    // The rebuilt log is the cut text read back as HTML, which need not write itself
    // out as it was read: it is measured whole.
    lp_length->Remeasure();
}

void AppendStatusLine(QTextBrowser* ip_log, const QString& i_line)
{
    ChatLogLength::Of(ip_log)->Append(i_line);
}

QString LineToSend(const QLineEdit* ip_input)
{
    if (gp_server == nullptr || !gp_server->IsConnected())
        return QString();
    return ip_input->text();
}
