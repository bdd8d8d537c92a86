// A room tab under load, each figure set against plain widgets doing the same in
// the same run:
// - chat: N room chat lines (100,000 by default; the first argument) through
//   RoomForm::OnRoomChat, which keeps the length of the log's HTML line by line
//   and cuts the log when it is over its bound, against QTextBrowser::append of
//   the same lines into a log that is never cut; apart, the same lines appended
//   with their length kept but never cut, which shows what the cuts cost (each
//   one writes the log out as HTML and deletes the paragraphs the cut drops, or
//   reads the rest back in and measures it anew);
// - users: a join answer of 5,000 users decoded into the graph, whose path handlers
//   make the tab's rows, against filling a plain sorted QTreeWidget with the same
//   cells.

#include "BenchSupport.h"

#include "app/ActionSetToolBar.h"
#include "app/SizeManager.h"
#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/MemStream.h"
#include "data/TimerManager.h"
#include "data/UserStats.h"
#include "data/Utils.h"
#include "server/Server.h"
#include "server/ServerMessages.h"
#include "server/Settings.h"
#include "social/ChatLog.h"
#include "social/ChatLogLength.h"
#include "social/RoomForm.h"

#include <QApplication>
#include <QIcon>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTreeWidget>

#include <cstdio>
#include <list>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    const int USERS = 5000;
    const unsigned int ENTER_ROOM = 14;

    std::string UserName(int i_user)
    {
        return "member " + std::to_string(i_user * 7919 % USERS);
    }

    // A chat line of some 60 to 120 bytes, now and then with markup or a link.
    std::string ChatText(std::size_t i_line)
    {
        std::string l_text = "line " + std::to_string(i_line) + ": " + std::string(40 + i_line % 60, 'a' + char(i_line % 26));
        if (i_line % 10 == 0)
            l_text += " see http://example.org/page?id=" + std::to_string(i_line) + "&x=1";
        if (i_line % 7 == 0)
            l_text += " <b>not bold</b>";
        return l_text;
    }

    MemStream JoinAnswer(const std::string& i_room)
    {
        return EnterRoomBody(i_room, USERS, UserName, [](int i_user) {
            UserStats l_record;
            l_record.m_averageDownloadSpeed = 1000 + i_user % 50000;
            l_record.m_sharedFilesNumber = i_user * 13 % 30000;
            return l_record;
        });
    }

    // The baseline: the same cells, computed beforehand, into a plain sorted tree.
    double FillPlainTree()
    {
        std::vector<QStringList> l_rows;
        std::vector<QIcon> l_flags;
        for (const char* lp_country : g_countries)
            l_flags.push_back(QIcon(":/resources/flags/" + QString(lp_country).toLower() + ".png"));
        for (int l_user = 0; l_user < USERS; ++l_user)
            l_rows.push_back({QString::fromStdString(UserName(l_user)), CommafyNumber(l_user * 13 % 30000),
                              QString::number((1000 + l_user % 50000) / 1024.0, 'f', 1)});
        QTreeWidget l_tree;
        l_tree.setColumnCount(5);
        l_tree.setSortingEnabled(true);
        l_tree.sortByColumn(2, Qt::AscendingOrder);
        return Time([&] {
            for (int l_user = 0; l_user < USERS; ++l_user)
            {
                auto* lp_row = new QTreeWidgetItem(&l_tree);
                lp_row->setText(2, l_rows[l_user][0]);
                lp_row->setIcon(1, l_flags[l_user % 8]);
                lp_row->setText(3, l_rows[l_user][1]);
                lp_row->setText(4, l_rows[l_user][2]);
            }
        });
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);
    std::size_t l_lines = 0;
    if (!CountArgument(argc, argv, 100000, 1, l_lines))
        return 2;

    // The services a tab needs, without a window: nothing is loaded or sent.
    new TimerManager;
    new DataSaver;
    Server* lp_server = new Server;
    lp_server->CreateData();
    DeclareSettingsTypes();
    QWidget l_window;
    new ActionSetToolBar(&l_window);
    new SizeManager;

    // ---- chat ---------------------------------------------------------------------
    std::vector<std::string> l_texts;
    for (std::size_t l_line = 0; l_line < l_lines; ++l_line)
        l_texts.push_back(ChatText(l_line));
    RoomForm* lp_chatRoom = new RoomForm("chat", &l_window);
    const double l_tabMs = Time([&] {
        for (const std::string& l_text : l_texts)
            lp_chatRoom->OnRoomChat("chat", "someone", l_text);
    });
    QTextBrowser* lp_tabLog = lp_chatRoom->findChild<QTextBrowser*>("chatView");
    const qsizetype l_tabHtml = lp_tabLog->document()->toHtml().size();

    std::vector<QString> l_prepared;
    for (const std::string& l_text : l_texts)
        l_prepared.push_back(ReceivedChatLine("someone", l_text));
    QTextBrowser l_plainLog;
    const double l_plainChatMs = Time([&] {
        for (const QString& l_line : l_prepared)
            l_plainLog.append(l_line);
    });
    const qsizetype l_plainHtml = l_plainLog.document()->toHtml().size();
    QTextBrowser l_uncutLog;
    const double l_uncutMs = Time([&] {
        for (const QString& l_line : l_prepared)
            AppendStatusLine(&l_uncutLog, l_line);
    });
    // The first line measures the empty log; a cut either tells the length after it
    // or measures the rebuilt log.
    const int l_cuts = ChatLogLength::Of(lp_tabLog)->FullMeasures() - 1 + ChatLogLength::Of(lp_tabLog)->Cuts();

    // ---- users --------------------------------------------------------------------
    const ServerMessageDecoder l_decode = FindServerMessageDecoder(ENTER_ROOM);
    // Warm-up of the tree code and of the user items, then the tab around the one
    // join the room gets.
    FillPlainTree();
    MemStream l_warm = JoinAnswer("warm-up");
    l_decode(*lp_server, l_warm);
    const double l_plainBefore = FillPlainTree();
    RoomForm* lp_usersRoom = new RoomForm("users", &l_window);
    MemStream l_answer = JoinAnswer("users");
    const double l_joinMs = Time([&] { l_decode(*lp_server, l_answer); });
    const double l_plainTreeMs = std::min(l_plainBefore, FillPlainTree());
    // The same answer again with no tab: what the graph costs without rows.
    MemStream l_bare = JoinAnswer("no tab");
    const double l_bareMs = Time([&] { l_decode(*lp_server, l_bare); });
    const int l_rows = lp_usersRoom->findChild<QTreeWidget*>("userList")->topLevelItemCount();

    std::printf("%zu chat lines: tab log %lld HTML characters, unbounded log %lld\n", l_lines, (long long)l_tabHtml,
                (long long)l_plainHtml);
    std::printf("RoomForm::OnRoomChat, bounded:   %10.1f ms (%.2f us/line)\n", l_tabMs, l_tabMs * 1000 / double(l_lines));
    std::printf("QTextBrowser::append, unbounded: %10.1f ms (%.2f us/line)\n", l_plainChatMs,
                l_plainChatMs * 1000 / double(l_lines));
    std::printf("ratio chat tab / plain append: %.2f\n", l_tabMs / l_plainChatMs);
    std::printf("length kept, never cut:          %10.1f ms; the tab's %d cuts: %.1f ms each\n", l_uncutMs, l_cuts,
                l_cuts > 0 ? (l_tabMs - l_uncutMs) / l_cuts : 0.0);
    std::printf("ratio length kept / plain append: %.2f\n", l_uncutMs / l_plainChatMs);
    std::printf("join answer of %d users: %d rows\n", USERS, l_rows);
    std::printf("decode with the tab's rows:      %10.1f ms\n", l_joinMs);
    std::printf("decode with no tab:              %10.1f ms\n", l_bareMs);
    std::printf("plain sorted QTreeWidget fill:   %10.1f ms\n", l_plainTreeMs);
    std::printf("ratio join with rows / plain fill: %.2f\n", l_joinMs / l_plainTreeMs);
    return l_rows == USERS ? 0 : 1;
}
