// Filling the Users tab: UserListForm::Init with 10,000 listed users spread over
// 100 groups (three groups each), set against filling a plain QTreeWidget with the
// same 10,000 rows and the same group texts, sorting off during the fill and on
// afterwards, in the same run. Init also ties each row to its user in the graph,
// watches the user and reads the groups from the graph.

#include "BenchSupport.h"

#include "app/ActionSetToolBar.h"
#include "app/SizeManager.h"
#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "server/Server.h"
#include "social/UserListForm.h"

#include <QApplication>
#include <QTreeWidget>

#include <cstdio>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    const int USERS = 10000;
    const int GROUPS = 100;
    const int GROUPS_PER_USER = 3;

    std::string UserName(int i_user)
    {
        return "listed user " + std::to_string(i_user * 7919 % USERS);
    }

    std::string GroupName(int i_group)
    {
        return "group " + std::to_string(i_group);
    }

    // The groups of a user, in the byte order the view shows them.
    std::vector<int> GroupsOf(int i_user)
    {
        std::vector<int> l_groups;
        for (int l_index = 0; l_index < GROUPS_PER_USER; ++l_index)
            l_groups.push_back((i_user * 31 + l_index * 37) % GROUPS);
        std::sort(l_groups.begin(), l_groups.end(), [](int a, int b) { return GroupName(a) < GroupName(b); });
        return l_groups;
    }

    // The baseline: the rows and their group texts, precomputed, into a plain tree.
    double FillPlainTree(const std::vector<QString>& i_names, const std::vector<QString>& i_groups)
    {
        QTreeWidget l_tree;
        l_tree.setHeaderLabels({"User", "Online Status", "Groups"});
        return Time([&] {
            for (std::size_t l_row = 0; l_row < i_names.size(); ++l_row)
            {
                auto* lp_row = new QTreeWidgetItem(&l_tree);
                lp_row->setText(0, i_names[l_row]);
                lp_row->setText(2, i_groups[l_row]);
            }
            l_tree.setSortingEnabled(true);
        });
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);

    // The services the view needs, without a window: nothing is loaded or sent.
    new TimerManager;
    new DataSaver;
    Server* lp_server = new Server;
    lp_server->CreateData();
    Type* lp_unshared = d.NewType("unshared", false, true, true);
    d.GetType("user")->RelateToType(lp_unshared, Many, One, false);
    QWidget l_window;
    new ActionSetToolBar(&l_window);
    new SizeManager;

    std::vector<QString> l_names;
    std::vector<QString> l_groupTexts;
    Type* lp_users = d.GetType("user");
    Type* lp_groups = d.GetType("user_list_group");
    for (int l_user = 0; l_user < USERS; ++l_user)
    {
        ItemPtr l_listed = lp_users->GetItem(UserName(l_user))->NewItem("in_user_list");
        QStringList l_text;
        for (int l_group : GroupsOf(l_user))
        {
            l_listed.Connect(lp_groups->GetItem(GroupName(l_group)));
            l_text << QString::fromStdString(GroupName(l_group));
        }
        l_names.push_back(QString::fromStdString(UserName(l_user)));
        l_groupTexts.push_back(l_text.join(", "));
    }

    // Warm-up of the tree code, then the baseline around the one Init a process has.
    FillPlainTree(l_names, l_groupTexts);
    const double l_plainBefore = FillPlainTree(l_names, l_groupTexts);
    auto* lp_form = new UserListForm(&l_window);
    const double l_initMs = Time([&] { lp_form->Init(); });
    const double l_plainAfter = FillPlainTree(l_names, l_groupTexts);
    const double l_plainMs = std::min(l_plainBefore, l_plainAfter);

    QTreeWidget* lp_tree = lp_form->findChild<QTreeWidget*>("userList");
    const int l_rows = lp_tree->topLevelItemCount();
    int l_rightGroups = 0;
    for (int l_row = 0; l_row < l_rows; ++l_row)
        l_rightGroups += lp_tree->topLevelItem(l_row)->text(2).count(',') == GROUPS_PER_USER - 1;

    std::printf("%d listed users in %d groups: %d rows, %d with %d groups\n", USERS, GROUPS, l_rows, l_rightGroups, GROUPS_PER_USER);
    std::printf("UserListForm::Init:        %.1f ms (%.2f us/user)\n", l_initMs, l_initMs * 1000 / USERS);
    std::printf("plain QTreeWidget fill:    %.1f ms (%.2f us/user)\n", l_plainMs, l_plainMs * 1000 / USERS);
    std::printf("ratio Init / plain fill: %.2f\n", l_initMs / l_plainMs);
    return 0;
}
