#include "app/ProxyStyle.h"

#include <QStyleFactory>

// The proxy owns the style it is given; given none, it makes the default one.
ProxyStyle::ProxyStyle(const QString& i_name) : QProxyStyle(QStyleFactory::create(i_name))
{
}
