#pragma once

#include <map>
#include <set>
#include <string>

#include <QByteArray>
#include <QString>

class Data;

// Told once, when loading the data file has ended (also when there was no file).
class DataLoadedEventHandler
{
public:
    virtual void DataLoaded() = 0;

protected:
    ~DataLoadedEventHandler() = default;
};

// Writes the kept part of the item graph to the data file and reads it back.
// Each part of the program says, while it declares its types, which types it
// wants kept: all their items, or only those connected to an item of a given type.
class DataSaver
{
public:
    DataSaver();
    ~DataSaver();

    void AddSavedType(std::string i_type) { m_savedTypes.insert(i_type); }
    void AddSavedByConnectionType(std::string i_type, std::string i_requiredType);
    void AddDataLoadedEventHandler(DataLoadedEventHandler* ip_handler) { m_dataLoadedEventHandlers.insert(ip_handler); }
    // For a handler that may go before the saver does.
    void RemoveDataLoadedEventHandler(DataLoadedEventHandler* ip_handler) { m_dataLoadedEventHandlers.erase(ip_handler); }

    // Replaces the file as a whole; on any failure the previous file stays and
    // the result is false.
    bool Save(Data* ip_data, const char* ip_fileName);
    // Reads the file into the graph, then tells every registered handler once.
    // A damaged or unreadable file changes nothing in the graph; it is copied aside
    // to ip_fileName + ".damaged" so the next save cannot destroy it, and when that
    // copy fails, Save refuses to replace it for the rest of the run.
    void Load(Data* ip_data, const char* ip_fileName);
    void EmitDataLoaded();

private:
    bool IsKnownType(const std::string& i_type) const;
    // False only when the graph holds more than the file can count.
    bool Encode(Data* ip_data, QByteArray& o_bytes) const;
    // Reads the whole file image and, only when it is complete and consistent with
    // the graph's declarations, applies it. False when it is damaged.
    bool Apply(Data* ip_data, const QByteArray& i_file) const;
    // Copies a file that could not be loaded to its name + ".damaged"; when that
    // fails, no save of this run replaces it.
    void KeepAside(const QString& i_path, const QByteArray* ip_bytes, const QString& i_reason);

    std::set<std::string> m_savedTypes;
    std::map<std::string, std::set<std::string>> m_savedByConnectionTypes;
    std::set<DataLoadedEventHandler*> m_dataLoadedEventHandlers;
    // The absolute path of a file that could not be loaded nor kept aside, or empty.
    QString m_keptFile;
};

extern DataSaver* dataSaver;
