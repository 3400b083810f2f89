/*
 * Copies remote text into a log-safe form one character at a time. A backslash becomes "\\", so an
 * escape in the output cannot be mistaken for input text. Newline, carriage return and tab get
 * their short escapes; everything else that is not plain text is hex-escaped, and all other
 * characters pass through unchanged.
 */
#include "rpctext.h"

namespace RpcText {

QString forLog(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (c == QLatin1Char('\\')) {
            out += QLatin1String("\\\\");
        } else if (c == QLatin1Char('\n')) {
            out += QLatin1String("\\n");
        } else if (c == QLatin1Char('\r')) {
            out += QLatin1String("\\r");
        } else if (c == QLatin1Char('\t')) {
            out += QLatin1String("\\t");
        } else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0)) {
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        } else if (c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph) {
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace RpcText
