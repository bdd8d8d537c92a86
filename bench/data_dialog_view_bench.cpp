// Cost of the data inspector on a large graph: open the dialog on 1M items in 40
// types, then select the type that holds 100k of them, set against filling a
// sorted list widget with the same 100k texts, in the same run.

#include "BenchSupport.h"

#include "app/DataDialog.h"
#include "data/Data.h"

#include <QApplication>
#include <QListWidget>
#include <QStringList>
#include <QTreeWidget>

#include <cstdio>
#include <string>

using namespace BenchSupport;

namespace
{
    const int TYPES = 40;
    const int ITEMS = 1000000;
    const int SELECTED_ITEMS = 100000;

    // A value that does not come in order of creation, so the list must sort.
    std::string ItemValue(int i_type, int i_index)
    {
        unsigned int l_mixed = static_cast<unsigned int>(i_index) * 2654435761u;
        return "item " + std::to_string(i_type) + " " + std::to_string(l_mixed) + " " + std::to_string(i_index);
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);

    // Type 0 holds 100k items, the other 39 share the rest.
    std::vector<Type*> l_types;
    for (int l_type = 0; l_type < TYPES; ++l_type)
        l_types.push_back(d.NewType("bench_type_" + std::to_string(l_type), true, false, true));
    QStringList l_selectedTexts;
    for (int l_index = 0; l_index < SELECTED_ITEMS; ++l_index)
    {
        std::string l_value = ItemValue(0, l_index);
        l_types[0]->NewItem(Value(l_value));
        l_selectedTexts << QString::fromLatin1(l_value.data(), qsizetype(l_value.size()));
    }
    for (int l_index = 0; l_index < ITEMS - SELECTED_ITEMS; ++l_index)
    {
        int l_type = 1 + l_index % (TYPES - 1);
        l_types[std::size_t(l_type)]->NewItem(Value(ItemValue(l_type, l_index)));
    }

    DataDialog* lp_dialog = nullptr;
    double l_openMs = Time([&] {
        lp_dialog = new DataDialog(&d, nullptr);
        lp_dialog->show();
        QApplication::processEvents();
    });
    auto* lp_typeList = lp_dialog->findChild<QTreeWidget*>("typeList");
    QTreeWidgetItem* lp_row = lp_typeList->findItems("bench_type_0", Qt::MatchExactly, 0).value(0);
    double l_selectMs = Time([&] {
        lp_typeList->setCurrentItem(lp_row);
        QApplication::processEvents();
    });
    const int l_listed = lp_dialog->findChild<QListWidget*>("itemList")->count();
    delete lp_dialog;

    QListWidget l_list;
    l_list.resize(484, 200);
    l_list.show();
    QApplication::processEvents();
    double l_baselineMs = Time([&] {
        l_list.setSortingEnabled(true);
        for (const QString& l_text : l_selectedTexts)
            l_list.addItem(l_text);
        QApplication::processEvents();
    });

    std::printf("open on %d items in %d types:        %.1f ms\n", ITEMS, TYPES, l_openMs);
    std::printf("select the type of %d items:         %.1f ms (%d listed)\n", SELECTED_ITEMS, l_selectMs, l_listed);
    std::printf("baseline, sorted list of %d texts:   %.1f ms (%d listed)\n", SELECTED_ITEMS, l_baselineMs, l_list.count());
    std::printf("ratio (open + select) / baseline: %.2f\n", (l_openMs + l_selectMs) / l_baselineMs);
    return 0;
}
