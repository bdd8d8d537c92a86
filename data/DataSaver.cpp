#include "data/DataSaver.h"

#include "data/Data.h"

DataSaver* dataSaver = nullptr;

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

bool DataSaver::Save(Data*, const char*)
{
    return false;
}

void DataSaver::Load(Data*, const char*)
{
    EmitDataLoaded();
}

void DataSaver::EmitDataLoaded()
{
    // A copy: a handler may register another while it runs.
    std::set<DataLoadedEventHandler*> l_handlers = m_dataLoadedEventHandlers;
    for (DataLoadedEventHandler* lp_handler : l_handlers)
        lp_handler->DataLoaded();
}
