// The item types of the server connection and of the settings, the setting helpers,
// and what the server connection does once loading has ended. Nothing here opens a
// socket.

#include <QtTest>

#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace
{
    // The items a data file holds, as "type:value" ("type:#" for a null type).
    QStringList ItemsInDataFile(const QString& i_path)
    {
        QFile l_file(i_path);
        if (!l_file.open(QIODevice::ReadOnly))
            return QStringList() << "<no file>";
        QDataStream l_in(&l_file);
        l_in.setByteOrder(QDataStream::LittleEndian);
        auto l_string = [&l_in]() {
            qint32 l_length = 0;
            l_in >> l_length;
            QByteArray l_bytes(qMax(l_length, 0), '\0');
            l_in.readRawData(l_bytes.data(), l_bytes.size());
            return QString::fromLatin1(l_bytes);
        };
        QStringList l_items;
        qint32 l_types = 0;
        l_in >> l_types;
        for (qint32 l_type = 0; l_type < l_types && l_in.status() == QDataStream::Ok; ++l_type)
        {
            QString l_name = l_string();
            quint8 l_isNull = 0;
            qint32 l_count = 0;
            l_in >> l_isNull >> l_count;
            for (qint32 l_item = 0; l_item < l_count && l_in.status() == QDataStream::Ok; ++l_item)
            {
                qint32 l_id = 0;
                l_in >> l_id;
                l_items << l_name + ":" + (l_isNull ? QString("#") : l_string());
            }
        }
        return l_items;
    }
}

class TestServerData : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TimerManager> mp_timers;
    std::unique_ptr<DataSaver> mp_saver;
    std::unique_ptr<Server> mp_server;

private slots:
    void initTestCase()
    {
        mp_timers = std::make_unique<TimerManager>();
        mp_saver = std::make_unique<DataSaver>();
        mp_server = std::make_unique<Server>();
        mp_server->CreateData();
        DeclareSettingsTypes();
    }

    void cleanupTestCase()
    {
        mp_server.reset();
        mp_saver.reset();
        mp_timers.reset();
    }

    // Must run before anything stores use_upnp.
    void dataLoadedGivesUPnPADefaultOnlyWhenMissing()
    {
        QVERIFY(!HasSetting("use_upnp"));
        dataSaver->EmitDataLoaded();
        QCOMPARE(GetSetting("use_upnp"), std::string("yes"));

        SetSetting("use_upnp", "no");
        dataSaver->EmitDataLoaded();
        QCOMPARE(GetSetting("use_upnp"), std::string("no"));
    }

    void settings()
    {
        // Readers never create the key.
        QVERIFY(!HasSetting("fresh_key"));
        QCOMPARE(GetSetting("fresh_key"), std::string());
        QVERIFY(GetSettingValue("fresh_key").IsNull());
        QVERIFY(!HasSetting("fresh_key"));

        // Keys with the same text share one value item; a new text replaces the old.
        SetSetting("first_key", "shared");
        SetSetting("second_key", "shared");
        QCOMPARE(GetSettingValue("first_key").mp_item, GetSettingValue("second_key").mp_item);
        SetSetting("first_key", "own");
        QCOMPARE(GetSetting("first_key"), std::string("own"));
        QCOMPARE(GetSetting("second_key"), std::string("shared"));
        QCOMPARE(d.GetType("global")->HasItem("first_key").GetItems("global_value").size(), std::size_t(1));

        // A key without a value is present, and reads as the empty text.
        d.GetType("global")->GetItem("bare_key");
        QVERIFY(HasSetting("bare_key"));
        QCOMPARE(GetSetting("bare_key"), std::string());

        // Only "yes" is on.
        SetSetting("switch", "yes");
        QVERIFY(IsSettingOn("switch"));
        SetSetting("switch", "Yes");
        QVERIFY(!IsSettingOn("switch"));
        QVERIFY(!IsSettingOn("bare_key"));

        // Run-time values are another set of keys over the same value items.
        SetRunTimeValue("runtime_key", "shared");
        QVERIFY(!HasSetting("runtime_key"));
        QVERIFY(HasRunTimeValue("runtime_key"));
        QCOMPARE(GetRunTimeValue("runtime_key"), std::string("shared"));
        QCOMPARE(GetSetting("second_key"), std::string("shared"));
    }

    // What the data file keeps: settings with their values but not run-time values,
    // the wish list, the user list with its groups, and auto-join rooms; not a user
    // outside the user list nor a room without auto-join.
    void savedTypes()
    {
        SetSetting("saved_key", "kept value");
        SetRunTimeValue("runtime_only", "lost value");
        ItemPtr l_listed = d.GetType("user")->GetItem("listed user");
        ItemPtr(l_listed.NewItem("in_user_list")).Connect(d.GetType("user_list_group")->GetItem("friends"));
        ItemPtr(d.GetType("user")->GetItem("passer-by")).NewItem("is_online");
        ItemPtr(d.GetType("room")->GetItem("autojoined room")).NewItem("room_autojoin");
        ItemPtr(d.GetType("room")->GetItem("visited room")).NewItem("in_room");
        ItemPtr(d.GetType("wish_list_item")->GetItem("a wish")).NewItem("wish_list_item_enabled");

        QTemporaryDir l_dir;
        QString l_path = l_dir.filePath("client.dat");
        QVERIFY(dataSaver->Save(&d, QFile::encodeName(l_path).constData()));
        QStringList l_items = ItemsInDataFile(l_path);
        for (const char* lp_item : {"global:saved_key", "global_value:kept value", "user:listed user", "in_user_list:#",
                                    "user_list_group:friends", "room:autojoined room", "room_autojoin:#", "wish_list_item:a wish",
                                    "wish_list_item_enabled:#"})
            QVERIFY2(l_items.contains(lp_item), qPrintable(QString(lp_item) + " missing from " + l_items.join(", ")));
        for (const char* lp_item : {"vglobal:runtime_only", "global_value:lost value", "user:passer-by", "is_online:#",
                                    "room:visited room", "in_room:#"})
            QVERIFY2(!l_items.contains(lp_item), lp_item);
    }

    // Swapped cardinalities are the easy mistake in a declaration; each row is the
    // relation as seen from A: how many B one A holds, and how many A one B holds.
    void relations_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("bPerA");
        QTest::addColumn<int>("aPerB");

        struct Row
        {
            const char* a;
            const char* b;
            OneOrMany bPerA;
            OneOrMany aPerB;
        };
        const Row l_rows[] = {
            {"user", "is_online", One, Many},
            {"user", "is_tracked", One, Many},
            {"user", "is_privileged", One, Many},
            {"user", "average_download_speed", One, Many},
            {"user", "shared_files_count", One, Many},
            {"user", "country_code", One, Many},
            {"user", "in_user_list", One, One},
            {"in_user_list", "user_list_group", Many, Many},
            {"user_list_group", "group_download_priority", One, Many},
            {"room", "user", Many, Many},
            {"room", "user_count", One, Many},
            {"room", "in_room", One, Many},
            {"room", "room_autojoin", One, Many},
            {"room", "room_owner", One, One},
            {"room", "room_operator", Many, One},
            {"room_owner", "user", One, Many},
            {"room_operator", "user", One, Many},
            {"user_address_request", "user", Many, One},
            {"global", "global_value", One, Many},
            {"vglobal", "global_value", One, Many},
            {"wish_list_item", "wish_list_item_enabled", One, Many},
        };
        for (const Row& l_row : l_rows)
            QTest::addRow("%s - %s", l_row.a, l_row.b) << l_row.a << l_row.b << int(l_row.bPerA) << int(l_row.aPerB);
    }

    void relations()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, bPerA);
        QFETCH(int, aPerB);
        RelationInfo l_relation = d.GetType(a.toStdString())->GetRelation(d.GetType(b.toStdString()));
        QCOMPARE(int(l_relation.m_typeTo), bPerA);
        QCOMPARE(int(l_relation.m_toType), aPerB);
        QVERIFY(!l_relation.m_owner && !l_relation.m_owned);
    }
};

QTEST_GUILESS_MAIN(TestServerData)
#include "tst_serverdata.moc"
