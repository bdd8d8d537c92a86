#include "data/DataSaver.h"

#include "data/Data.h"
#include "data/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DataSaver* dataSaver = nullptr;

namespace
{
    // Replaces i_path with i_bytes, or leaves it as it was: the bytes go to a new file
    // beside it, reach the disk, and only then take its name. The new file is the
    // user's alone from its creation on (it holds the login password); a file that
    // already exists keeps the mode its owner gave it.
    bool WriteWhole(const QString& i_path, const QByteArray& i_bytes)
    {
        QFileInfo l_target(i_path);
        const QByteArray l_path = QFile::encodeName(l_target.isSymLink() ? l_target.symLinkTarget() : i_path);
        QByteArray l_temporary = l_path + ".XXXXXX";
        const int l_file = mkstemp(l_temporary.data());
        if (l_file < 0)
            return false;
        bool l_written = true;
        struct stat l_old;
        if (stat(l_path.constData(), &l_old) == 0 && fchmod(l_file, l_old.st_mode & 07777) != 0)
            l_written = false;
        for (qsizetype l_done = 0; l_written && l_done < i_bytes.size();)
        {
            ssize_t l_count = write(l_file, i_bytes.constData() + l_done, static_cast<std::size_t>(i_bytes.size() - l_done));
            if (l_count < 0 && errno == EINTR)
                continue;
            if (l_count <= 0)
                l_written = false;
            else
                l_done += l_count;
        }
        if (l_written && fdatasync(l_file) != 0)
            l_written = false;
        if (close(l_file) != 0)
            l_written = false;
        if (!l_written || rename(l_temporary.constData(), l_path.constData()) != 0)
        {
            unlink(l_temporary.constData());
            return false;
        }
        return true;
    }

    QString AbsolutePath(const QString& i_path)
    {
        return QFileInfo(i_path).absoluteFilePath();
    }
}

DataSaver::DataSaver()
{
    dataSaver = this;
}

DataSaver::~DataSaver()
{
    if (dataSaver == this)
        dataSaver = nullptr;
}

void DataSaver::AddSavedByConnectionType(std::string i_type, std::string i_requiredType)
{
    m_savedByConnectionTypes[i_type].insert(i_requiredType);
}

bool DataSaver::IsKnownType(const std::string& i_type) const
{
    return m_savedTypes.count(i_type) != 0 || m_savedByConnectionTypes.count(i_type) != 0;
}

bool DataSaver::Save(Data* ip_data, const char* ip_fileName)
{
    const QString l_path = QFile::decodeName(ip_fileName);
    if (!m_keptFile.isEmpty() && QDir::cleanPath(AbsolutePath(l_path)) == m_keptFile)
    {
        Log("Data File", 1, "Not saving over " + l_path + ": the file that was there could not be read or copied aside");
        return false;
    }
    QByteArray l_bytes;
    if (!Encode(ip_data, l_bytes))
        return false;
    // Written beside the old file and then put in its place, so an interrupted or
    // failed save leaves the previous file whole.
    return WriteWhole(l_path, l_bytes);
}

void DataSaver::Load(Data* ip_data, const char* ip_fileName)
{
    const QString l_path = QFile::decodeName(ip_fileName);
    QFile l_file(l_path);
    if (l_file.open(QIODevice::ReadOnly))
    {
        QByteArray l_bytes = l_file.readAll();
        if (l_file.error() != QFileDevice::NoError)
            KeepAside(l_path, nullptr, l_file.errorString());
        // The next save replaces the file with the defaults, and what the damaged
        // one still holds may matter to its owner.
        else if (!Apply(ip_data, l_bytes))
            KeepAside(l_path, &l_bytes, "it is damaged");
    }
    // Only a missing file is the normal first start; any other file the next save
    // would silently destroy.
    else if (QFileInfo(l_path).isFile())
        KeepAside(l_path, nullptr, l_file.errorString());
    EmitDataLoaded();
}

void DataSaver::KeepAside(const QString& i_path, const QByteArray* ip_bytes, const QString& i_reason)
{
    const QString l_aside = i_path + ".damaged";
    QByteArray l_bytes;
    bool l_read = ip_bytes != nullptr;
    if (l_read)
        l_bytes = *ip_bytes;
    else
    {
        QFile l_file(i_path);
        l_read = l_file.open(QIODevice::ReadOnly);
        if (l_read)
        {
            l_bytes = l_file.readAll();
            l_read = l_file.error() == QFileDevice::NoError;
        }
    }
    if (l_read && WriteWhole(l_aside, l_bytes))
    {
        Log("Data File", 1, "The data file " + i_path + " was not loaded (" + i_reason + "); it is kept as " + l_aside);
        return;
    }
    m_keptFile = QDir::cleanPath(AbsolutePath(i_path));
    Log("Data File", 1,
        "The data file " + i_path + " was not loaded (" + i_reason + ") and could not be copied to " + l_aside +
            "; it will not be saved over in this run");
}

void DataSaver::EmitDataLoaded()
{
    // A copy: a handler may register another while it runs.
    std::set<DataLoadedEventHandler*> l_handlers = m_dataLoadedEventHandlers;
    for (DataLoadedEventHandler* lp_handler : l_handlers)
        lp_handler->DataLoaded();
}
