#include "social/ChatLog.h"

#include "social/ChatLogLength.h"
#include "social/Latin1.h"

#include "data/Utils.h"
#include "server/Server.h"

#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

namespace
{
    qsizetype g_chatLogMaxHtml = DEFAULT_CHAT_LOG_MAX_HTML;
    qsizetype g_chatLogCut = DEFAULT_CHAT_LOG_CUT;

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

    // A document keeps every format it was given until it is cleared, and a line
    // with a link of its own brings one: deleting the oldest paragraphs alone would
    // let a flood of links grow the log without bound. So every so many cuts the log
    // is rebuilt from its HTML instead, which forgets them.
    constexpr int CUTS_BETWEEN_REBUILDS = 31;

    // The number of leading paragraphs that a cut keeping i_html from i_keptFrom on
    // drops whole, when the log is the plain kind a chat log is: each paragraph
    // written as "<p" after a line feed of its own, with no line feed inside any, and
    // the kept text starting with a paragraph. Read back, such paragraphs make the
    // same paragraphs again, so deleting the dropped ones leaves the document that
    // reading the kept text back builds. -1 for any other log or cut. o_dropped: the
    // characters of HTML those paragraphs take, each with the line feed before it.
    int ParagraphsCutWhole(const QTextDocument* ip_document, const QString& i_html, qsizetype i_keptFrom,
                           qsizetype& o_dropped)
    {
        const qsizetype l_body = i_html.indexOf(QLatin1String("<body"));
        const qsizetype l_bodyEnd = l_body < 0 ? -1 : i_html.indexOf(QLatin1Char('>'), l_body);
        if (l_bodyEnd < 0 || i_keptFrom <= l_bodyEnd + 1 || i_html.at(l_bodyEnd + 1) != QLatin1Char('\n')
            || i_html.at(i_keptFrom - 1) != QLatin1Char('\n'))
            return -1;
        int l_paragraphs = 0;
        int l_cutWhole = -1;
        for (qsizetype l_feed = i_html.indexOf(QLatin1Char('\n'), l_bodyEnd + 1); l_feed >= 0;
             l_feed = i_html.indexOf(QLatin1Char('\n'), l_feed + 1))
        {
            // "<p " or "<p>": not "<pre>", a list, a table or a rule.
            const QStringView l_tag = QStringView(i_html).mid(l_feed + 1, 3);
            if (l_tag.size() < 3 || !l_tag.startsWith(QLatin1String("<p"))
                || (l_tag.at(2) != QLatin1Char(' ') && l_tag.at(2) != QLatin1Char('>')))
                return -1;
            if (l_feed == i_keptFrom - 1)
                l_cutWhole = l_paragraphs;
            ++l_paragraphs;
        }
        if (l_paragraphs != ip_document->blockCount())
            return -1;
        o_dropped = i_keptFrom - 1 - (l_bodyEnd + 1);
        return l_cutWhole;
    }

    // Whether the paragraphs from that one on read back from their HTML as they are.
    // Their HTML is read back without the head that keeps white space as written,
    // so white space that reading would fold must not be there: no run of it, none
    // starting a paragraph, none but plain and no-break spaces. Chat lines were read
    // from HTML folded that way already.
    bool ReadsBackUnfolded(const QTextDocument* ip_document, int i_from)
    {
        for (QTextBlock l_block = ip_document->findBlockByNumber(i_from); l_block.isValid(); l_block = l_block.next())
        {
            bool l_afterSpace = true;
            for (const QChar l_char : l_block.text())
            {
                const bool l_space = l_char == QLatin1Char(' ');
                if ((l_space && l_afterSpace) || (!l_space && l_char.isSpace() && l_char != QChar::Nbsp))
                    return false;
                l_afterSpace = l_space;
            }
        }
        return true;
    }

    // Deletes the log's first paragraphs and leaves it as clearing it and reading the
    // rest back would: the first paragraph kept in its own formats, the user's
    // cursor at the end with the formats it had, and the view at the end.
    void DeleteParagraphs(QTextBrowser* ip_log, int i_paragraphs)
    {
        QTextDocument* lp_document = ip_log->document();
        const QTextBlock l_first = lp_document->findBlockByNumber(i_paragraphs);
        const QTextBlockFormat l_blockFormat = l_first.blockFormat();
        const QTextCharFormat l_blockCharFormat = l_first.charFormat();
        const QTextCharFormat l_cursorFormat = ip_log->textCursor().charFormat();
        QTextCursor l_cut(lp_document);
        l_cut.beginEditBlock();
        l_cut.setPosition(l_first.position(), QTextCursor::KeepAnchor);
        l_cut.removeSelectedText();
        // The paragraphs merge into the first one, which keeps its own formats.
        l_cut.setBlockFormat(l_blockFormat);
        l_cut.setBlockCharFormat(l_blockCharFormat);
        l_cut.endEditBlock();
        // Reading the rest back into the cleared log carries the cursor to its end.
        QTextCursor l_user(lp_document);
        l_user.movePosition(QTextCursor::End);
        l_user.setCharFormat(l_cursorFormat);
        ip_log->setTextCursor(l_user);
        if (!ip_log->extraSelections().isEmpty())
            ip_log->setExtraSelections({});
        ip_log->verticalScrollBar()->setValue(ip_log->verticalScrollBar()->maximum());
    }
}

void SetChatLogBound(qsizetype i_maxHtml, qsizetype i_cut)
{
    g_chatLogMaxHtml = i_maxHtml;
    g_chatLogCut = i_cut;
}

qsizetype ChatLogMaxHtml()
{
    return g_chatLogMaxHtml;
}

qsizetype ChatLogCut()
{
    return g_chatLogCut;
}

std::optional<QString> TrimmedChatHtml(const QString& i_html)
{
    if (i_html.size() <= g_chatLogMaxHtml)
        return std::nullopt;
    QString l_rest = i_html.mid(g_chatLogCut);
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
    const bool l_underBound = ip_log->document()->isEmpty() || lp_length->Length() <= g_chatLogMaxHtml;
    const QString l_html = l_underBound ? QString() : ip_log->document()->toHtml();
    const std::optional<QString> l_kept = l_underBound ? std::nullopt : TrimmedChatHtml(l_html);
    if (!l_kept)
    {
        lp_length->Append(i_line);
        return;
    }
    ip_log->setUpdatesEnabled(false);
    const qsizetype l_keptFrom = l_html.size() - l_kept->size();
    qsizetype l_dropped = 0;
    const int l_cutWhole = ParagraphsCutWhole(ip_log->document(), l_html, l_keptFrom, l_dropped);
    // Deleting with undo on would keep what a clear forgets.
    if (l_cutWhole > 0 && lp_length->CutsSinceRebuilt() < CUTS_BETWEEN_REBUILDS
        && !ip_log->document()->isUndoRedoEnabled() && ReadsBackUnfolded(ip_log->document(), l_cutWhole))
    {
        DeleteParagraphs(ip_log, l_cutWhole);
        lp_length->Cut(l_html.size() - l_dropped);
        lp_length->Append(i_line);
    }
    else
    {
        ip_log->clear();
        ip_log->append(*l_kept);
        ip_log->append(i_line);
        // The rebuilt log is the cut text read back as HTML, which need not write
        // itself out as it was read: it is measured whole.
        lp_length->Rebuilt();
    }
    ip_log->setUpdatesEnabled(true);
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
