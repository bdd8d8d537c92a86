/*
 * Tests how SizeManager keeps window geometry, tree column widths and splitter pane sizes as
 * records in the shared data graph d, each found by a string key. FakeWindow logs the SetPosition
 * and SetSize calls made on it and raises the move and resize signals itself, while NewTree and
 * NewSplitter build real widgets with known sizes. Recorded and WindowRecord read the records back
 * out of d, so each test registers a widget, acts on it and compares what the graph holds.
 * initTestCase makes one manager for the whole run, so records stay in d between tests and each
 * test uses keys of its own.
 */
#include <QtTest>

#include <QApplication>
#include <QHeaderView>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <memory>

#include "app/ResizableWindow.h"
#include "app/SizeManager.h"
#include "data/DataSaver.h"
#include "tests/support/GraphProbe.h"

namespace
{
    // A window that only remembers what it was told, in order.
    class FakeWindow : public ResizableWindow
    {
    public:
        // Starts at the given geometry with an empty call log; the getters return these fields as
        // they stand.
        FakeWindow(int i_x, int i_y, int i_width, int i_height) : m_x(i_x), m_y(i_y), m_width(i_width), m_height(i_height) {}

        int GetX() override { return m_x; }
        int GetY() override { return m_y; }
        int GetWidth() override { return m_width; }
        int GetHeight() override { return m_height; }
        // The manager restores a record through this and SetSize; logging each call lets a test
        // check their order, such as "position 40,50" before "size 640x480".
        void SetPosition(int i_x, int i_y) override
        {
            m_x = i_x;
            m_y = i_y;
            m_calls << QString("position %1,%2").arg(i_x).arg(i_y);
        }
        void SetSize(int i_width, int i_height) override
        {
            m_width = i_width;
            m_height = i_height;
            m_calls << QString("size %1x%2").arg(i_width).arg(i_height);
        }

        // What the main window's move and resize events do.
        void Move(int i_x, int i_y)
        {
            // The fields change before the signal goes out, so anything that answers the signal by
            // calling GetX or GetY sees the new place.
            m_x = i_x;
            m_y = i_y;
            emit WindowMoved(i_x, i_y);
        }
        void Resize(int i_width, int i_height)
        {
            m_width = i_width;
            m_height = i_height;
            emit WindowResized(i_width, i_height);
        }

        // Current geometry; m_calls only grows and holds nothing from Move or Resize.
        int m_x;
        int m_y;
        int m_width;
        int m_height;
        QStringList m_calls;
    };

    // Column widths are 100 + 10 * column, so three columns start at 100, 110 and 120.
    std::unique_ptr<QTreeWidget> NewTree(int i_columns, bool i_stretchLast)
    {
        auto l_tree = std::make_unique<QTreeWidget>();
        l_tree->setColumnCount(i_columns);
        l_tree->header()->setStretchLastSection(i_stretchLast);
        l_tree->resize(900, 300);
        for (int l_column = 0; l_column < i_columns; ++l_column)
            l_tree->header()->resizeSection(l_column, 100 + 10 * l_column);
        return l_tree;
    }

    // Reads every header section's current size, in column order.
    QList<int> Widths(QTreeWidget* ip_tree)
    {
        QList<int> l_widths;
        for (int l_column = 0; l_column < ip_tree->header()->count(); ++l_column)
            l_widths << ip_tree->header()->sectionSize(l_column);
        return l_widths;
    }

    // A shown splitter of two panes whose sizes add up to 800.
    std::unique_ptr<QSplitter> NewSplitter(const QList<int>& i_sizes)
    {
        auto l_splitter = std::make_unique<QSplitter>();
        l_splitter->addWidget(new QWidget);
        l_splitter->addWidget(new QWidget);
        // The handle width is added on top so that the two panes can share exactly 800 pixels.
        l_splitter->resize(800 + l_splitter->handleWidth(), 200);
        l_splitter->show();
        l_splitter->setSizes(i_sizes);
        return l_splitter;
    }

    // HasItem gives a null item when no record has that key, which the IsNull checks below rely
    // on.
    ItemPtr Record(const char* ip_type, const char* ip_key)
    {
        return d.GetType(ip_type)->HasItem(Value(ip_key));
    }

    // The recorded numbers of a tree or splitter record, by column or pane number.
    QMap<int, int> Recorded(const char* ip_recordType, const char* ip_key)
    {
        // Any record type other than "sizer_tree" is read with the splitter's part names.
        const bool l_tree = QByteArray(ip_recordType) == "sizer_tree";
        QMap<int, int> l_sizes;
        ItemSet l_parts = Record(ip_recordType, ip_key).GetItems(l_tree ? "sizer_tree_column" : "sizer_splitter_index");
        // Each part holds its column or pane number and a size; if two parts carry the same
        // number, the later one overwrites the earlier.
        for (Item* lp_part : l_parts)
        {
            ItemPtr l_part(lp_part);
            l_sizes[l_part[l_tree ? "sizer_tree_column_number" : "sizer_splitter_index_number"].AsInt()] = l_part["sizer_size"].AsInt();
        }
        return l_sizes;
    }

    // Gives "x,y widthxheight", for example "11,22 633x444", the form that the tests compare
    // against.
    QString WindowRecord(const char* ip_key)
    {
        ItemPtr l_record = Record("sizer_window", ip_key);
        return QString("%1,%2 %3x%4")
            .arg(l_record["sizer_x"].AsInt())
            .arg(l_record["sizer_y"].AsInt())
            .arg(l_record["sizer_width"].AsInt())
            .arg(l_record["sizer_height"].AsInt());
    }
}

class TestSizeManager : public QObject
{
    Q_OBJECT

private slots:
    // The QCOMPARE shows that building the SizeManager sets the global sizeManager to it.
    void initTestCase()
    {
        mp_saver = std::make_unique<DataSaver>();
        mp_manager = std::make_unique<SizeManager>(nullptr);
        QCOMPARE(sizeManager, mp_manager.get());
    }

    void windowWithoutRecordIsRecordedNotMoved();
    void windowRecordRestoresPositionThenSize();
    void valueItemGoesWithItsLastUse();

    void treeWithoutRecordIsRecordedNotChanged_data();
    void treeWithoutRecordIsRecordedNotChanged();
    void secondTreeOpensWithTheRecordAndMirrorsResizes();
    void destroyedTreeLeavesTheRecord();

    void splitterDefaultsAreRecordedNotApplied();
    void splitterMovesAreMirroredAndRecorded();

    void saveAndLoadRestoreEveryKind();

private:
    // Both live until the test object ends, so every test function shares the same manager.
    std::unique_ptr<DataSaver> mp_saver;
    std::unique_ptr<SizeManager> mp_manager;
};

void TestSizeManager::windowWithoutRecordIsRecordedNotMoved()
{
    FakeWindow l_window(11, 22, 633, 444);
    // With no record under the key, registering only records the current geometry and makes no
    // calls on the window.
    mp_manager->RegisterResizableWindow("w_fresh", &l_window);
    QVERIFY(l_window.m_calls.isEmpty());
    QCOMPARE(WindowRecord("w_fresh"), QString("11,22 633x444"));
}

void TestSizeManager::windowRecordRestoresPositionThenSize()
{
    FakeWindow l_first(10, 20, 300, 200);
    mp_manager->RegisterResizableWindow("w_restore", &l_first);
    l_first.Move(40, 50);
    l_first.Resize(640, 480);
    QCOMPARE(WindowRecord("w_restore"), QString("40,50 640x480"));

    FakeWindow l_second(0, 0, 1, 1);
    // A second registration under a key that already has a record applies the recorded position
    // first and then the size.
    mp_manager->RegisterResizableWindow("w_restore", &l_second);
    QCOMPARE(l_second.m_calls, (QStringList{"position 40,50", "size 640x480"}));
    // The later window is the one followed now.
    l_second.Move(41, 51);
    QCOMPARE(WindowRecord("w_restore"), QString("41,51 640x480"));
}

void TestSizeManager::valueItemGoesWithItsLastUse()
{
    // No other record in d holds these numbers, so the checks below see only this window's value
    // items.
    FakeWindow l_window(1013, 1014, 1015, 1016);
    mp_manager->RegisterResizableWindow("w_values", &l_window);
    QVERIFY(!d.GetType("sizer_x")->HasItem(Value(1013)).IsNull());
    // After the move, no record uses x 1013 any more, so its item goes; y 1014 is still used and
    // stays.
    l_window.Move(1017, 1014);
    QVERIFY(d.GetType("sizer_x")->HasItem(Value(1013)).IsNull());
    QVERIFY(!d.GetType("sizer_y")->HasItem(Value(1014)).IsNull());

    // A value that another record still holds stays.
    FakeWindow l_other(1017, 0, 10, 10);
    // l_other now holds x 1017, so that item survives when l_window moves on to 1018.
    mp_manager->RegisterResizableWindow("w_values_other", &l_other);
    l_window.Move(1018, 1014);
    QVERIFY(!d.GetType("sizer_x")->HasItem(Value(1017)).IsNull());
    QCOMPARE(GraphFault(d), QString());
}

void TestSizeManager::treeWithoutRecordIsRecordedNotChanged_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<bool>("stretchLast");
    QTest::addColumn<int>("recorded");

    // A stretched last column is never recorded: three columns with the last stretched give 2
    // entries, and a single stretched column gives none.
    QTest::newRow("three columns") << 3 << false << 3;
    QTest::newRow("three columns, last stretched") << 3 << true << 2;
    QTest::newRow("one stretched column: nothing") << 1 << true << 0;
}

void TestSizeManager::treeWithoutRecordIsRecordedNotChanged()
{
    QFETCH(int, columns);
    QFETCH(bool, stretchLast);
    QFETCH(int, recorded);

    // The key differs per row, for example "t_fresh_3s", so the rows never share a record.
    const std::string l_key = "t_fresh_" + std::to_string(columns) + (stretchLast ? "s" : "");
    auto l_tree = NewTree(columns, stretchLast);
    const QList<int> l_before = Widths(l_tree.get());
    mp_manager->RegisterTreeWidget(QString::fromStdString(l_key), l_tree.get());
    QCOMPARE(Widths(l_tree.get()), l_before);

    QMap<int, int> l_record = Recorded("sizer_tree", l_key.c_str());
    QCOMPARE(l_record.size(), recorded);
    for (int l_column = 0; l_column < recorded; ++l_column)
        QCOMPARE(l_record.value(l_column), l_before[l_column]);

    // A resize records again, and still leaves out a stretched last column.
    l_tree->header()->resizeSection(0, 77);
    l_record = Recorded("sizer_tree", l_key.c_str());
    QCOMPARE(l_record.size(), recorded);
    // The single stretched column row has no entry to check.
    if (recorded > 0)
        QCOMPARE(l_record.value(0), 77);
}

void TestSizeManager::secondTreeOpensWithTheRecordAndMirrorsResizes()
{
    auto l_first = NewTree(3, true);
    mp_manager->RegisterTreeWidget("t_shared", l_first.get());
    l_first->header()->resizeSection(0, 150);
    l_first->header()->resizeSection(1, 60);

    auto l_second = NewTree(3, true);
    mp_manager->RegisterTreeWidget("t_shared", l_second.get());
    // The second tree takes the widths the first one recorded, 150 and 60.
    QCOMPARE(l_second->header()->sectionSize(0), 150);
    QCOMPARE(l_second->header()->sectionSize(1), 60);

    // Counts how often a column's width is recorded.
    Probe l_probe;
    int l_recorded = 0;
    // Counts each connection whose second item is of type sizer_size, that is, each recorded
    // width.
    d.GetType("sizer_tree_column")->ItemsConnectedEvent.AddHandler(l_probe.On<ConnectionInfo>([&](ConnectionInfo i_info) {
        if (i_info.mp_item2->GetType()->GetName() == "sizer_size")
            ++l_recorded;
    }));

    // The resize is copied to the first tree, yet exactly one width is recorded; the stretched
    // column 2 stays out of the record.
    l_second->header()->resizeSection(1, 90);
    QCOMPARE(l_first->header()->sectionSize(1), 90);
    QCOMPARE(l_recorded, 1);
    QCOMPARE(Recorded("sizer_tree", "t_shared"), (QMap<int, int>{{0, 150}, {1, 90}}));
    QCOMPARE(GraphFault(d), QString());
}

void TestSizeManager::destroyedTreeLeavesTheRecord()
{
    auto l_tree = NewTree(2, false);
    mp_manager->RegisterTreeWidget("t_destroyed", l_tree.get());
    // The tree's address as a Value is the key of its widget item.
    const Value l_address(static_cast<QObject*>(l_tree.get()));
    QVERIFY(!d.GetType("sizer_tree_widget")->HasItem(l_address).IsNull());
    // Destroying the tree removes its widget item but leaves its two recorded columns.
    l_tree.reset();
    QVERIFY(d.GetType("sizer_tree_widget")->HasItem(l_address).IsNull());
    QCOMPARE(Recorded("sizer_tree", "t_destroyed").size(), 2);
}

void TestSizeManager::splitterDefaultsAreRecordedNotApplied()
{
    auto l_first = NewSplitter({600, 200});
    QVERIFY(QTest::qWaitForWindowExposed(l_first.get()));
    QCOMPARE(l_first->sizes(), (QList<int>{600, 200}));
    // Where no record exists, the defaults given here are recorded, while the splitter keeps the
    // sizes it shows.
    mp_manager->RegisterSplitter("s_defaults", l_first.get(), {300, 500});
    QCOMPARE(l_first->sizes(), (QList<int>{600, 200}));
    QCOMPARE(Recorded("sizer_splitter", "s_defaults"), (QMap<int, int>{{0, 300}, {1, 500}}));

    // The next registration of the key opens with the record, not with its own list.
    auto l_second = NewSplitter({100, 700});
    QVERIFY(QTest::qWaitForWindowExposed(l_second.get()));
    // The record {300, 500} wins over this call's own list {50, 750}.
    mp_manager->RegisterSplitter("s_defaults", l_second.get(), {50, 750});
    QCOMPARE(l_second->sizes(), (QList<int>{300, 500}));

    // An empty list records what the splitter shows.
    auto l_third = NewSplitter({250, 550});
    QVERIFY(QTest::qWaitForWindowExposed(l_third.get()));
    mp_manager->RegisterSplitter("s_present", l_third.get(), {});
    QCOMPARE(Recorded("sizer_splitter", "s_present"), (QMap<int, int>{{0, 250}, {1, 550}}));
}

void TestSizeManager::splitterMovesAreMirroredAndRecorded()
{
    auto l_first = NewSplitter({400, 400});
    auto l_second = NewSplitter({400, 400});
    QVERIFY(QTest::qWaitForWindowExposed(l_second.get()));
    // The first registration records {400, 400} and the second opens with that record.
    mp_manager->RegisterSplitter("s_mirror", l_first.get(), {});
    mp_manager->RegisterSplitter("s_mirror", l_second.get(), {});

    l_first->setSizes({123, 677});
    // QSplitter::setSizes does not emit splitterMoved, so the signal is emitted by hand to reach
    // the manager.
    emit l_first->splitterMoved(123, 1);
    QCOMPARE(l_second->sizes(), (QList<int>{123, 677}));
    QCOMPARE(Recorded("sizer_splitter", "s_mirror"), (QMap<int, int>{{0, 123}, {1, 677}}));

    // Once gone, a splitter is no longer moved.
    l_second.reset();
    l_first->setSizes({200, 600});
    emit l_first->splitterMoved(200, 1);
    QCOMPARE(Recorded("sizer_splitter", "s_mirror"), (QMap<int, int>{{0, 200}, {1, 600}}));
    QCOMPARE(GraphFault(d), QString());
}

void TestSizeManager::saveAndLoadRestoreEveryKind()
{
    FakeWindow l_window(5, 6, 700, 500);
    mp_manager->RegisterResizableWindow("f_window", &l_window);
    auto l_tree = NewTree(3, true);
    mp_manager->RegisterTreeWidget("f_tree", l_tree.get());
    l_tree->header()->resizeSection(1, 222);
    auto l_splitter = NewSplitter({500, 300});
    mp_manager->RegisterSplitter("f_splitter", l_splitter.get(), {});

    QTemporaryDir l_dir;
    QVERIFY(l_dir.isValid());
    // Save and Load take a char path, so the path is converted to the local 8-bit encoding.
    const QByteArray l_file = (l_dir.path() + "/data.dat").toLocal8Bit();
    QVERIFY(mp_saver->Save(&d, l_file.constData()));

    // A new run: nothing of the sizes is left but the file.
    l_tree.reset();
    l_splitter.reset();
    // Clears every item of every sizer type, so that only the file can bring the records back.
    for (const char* lp_type : {"sizer_window", "sizer_window_widget", "sizer_x", "sizer_y", "sizer_width", "sizer_height", "sizer_size",
                                "sizer_tree", "sizer_tree_widget", "sizer_tree_column_number", "sizer_tree_column", "sizer_splitter",
                                "sizer_splitter_widget", "sizer_splitter_index_number", "sizer_splitter_index"})
        d.GetType(lp_type)->GetItems().Remove();
    mp_saver->Load(&d, l_file.constData());
    // Live widgets are never kept: only the records come back.
    for (const char* lp_type : {"sizer_window_widget", "sizer_tree_widget", "sizer_splitter_widget"})
        QVERIFY2(d.GetType(lp_type)->GetItems().empty(), lp_type);
    QVERIFY(!Record("sizer_window", "f_window").IsNull());

    FakeWindow l_restored(0, 0, 1, 1);
    mp_manager->RegisterResizableWindow("f_window", &l_restored);
    // The saved geometry comes back as a position first and then a size.
    QCOMPARE(l_restored.m_calls, (QStringList{"position 5,6", "size 700x500"}));
    auto l_newTree = NewTree(3, true);
    mp_manager->RegisterTreeWidget("f_tree", l_newTree.get());
    QCOMPARE(l_newTree->header()->sectionSize(1), 222);
    auto l_newSplitter = NewSplitter({100, 700});
    QVERIFY(QTest::qWaitForWindowExposed(l_newSplitter.get()));
    mp_manager->RegisterSplitter("f_splitter", l_newSplitter.get(), {});
    // The splitter opens with the saved {500, 300} instead of its own {100, 700}.
    QCOMPARE(l_newSplitter->sizes(), (QList<int>{500, 300}));
}

// QTEST_MAIN is used rather than the GUI-less form because the trees and splitters need a
// QApplication.
QTEST_MAIN(TestSizeManager)

#include "tst_sizemanager.moc"
