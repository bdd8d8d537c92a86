#pragma once

#include <QProxyStyle>
#include <QString>

// A style that hands every drawing and measuring request to the style the style
// factory makes of a name. A name the factory does not know falls back to the
// application's default style instead of leaving nothing to draw with.
class ProxyStyle : public QProxyStyle
{
    Q_OBJECT

public:
    explicit ProxyStyle(const QString& i_name);
};
