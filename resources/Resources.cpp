#include "resources/Resources.h"

#include <QtCore/qresource.h>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitQuillfenResource()
{
    Q_INIT_RESOURCE(quillfen);
}

void InitResources()
{
    static const bool s_done = [] {
        InitQuillfenResource();
        return true;
    }();
    (void)s_done;
}
