#ifndef RPCTEXT_H
#define RPCTEXT_H

#include <QString>

namespace RpcText {

// Remote text (login names, call names) as it may enter the text log:
// control characters, line and paragraph separators and the backslash are
// written as escapes ("\n", "\x1b", "\u2028", "\\"), so that a client cannot
// start a line of its own.
QString forLog(const QString &text);

} // namespace RpcText

#endif // RPCTEXT_H
