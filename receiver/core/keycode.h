#ifndef KEYCODE_H
#define KEYCODE_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The identity of a TouchMemory key as the keys table stores it: a 48-bit
// value in a 64-bit integer, byte 0 least significant.
namespace KeyCode {

// Six bytes, most significant first, upper-case hex pairs separated by
// blanks ("00 00 00 00 00 00" for none); the two high bytes never show.
QString text(quint64 key);

// A key typed as the journal shows it: exactly twelve hex digits, most
// significant first, not all zero. False leaves `key` untouched.
bool fromTyped(const QString &typed, quint64 *key);

// The key bytes a key-entry device reported: byte 0 least significant.
// Only six bytes make a key; false otherwise.
bool fromDeviceBytes(const QByteArray &bytes, quint64 *key);

// The code of a key read on the USB reader from its six serial bytes
// (least significant first): byte i of the code holds bits 7i..7i+6 of the
// 48-bit serial, so every byte stays below 0x80 and the top six bits of the
// serial are dropped. This is how the devices report the same key.
quint64 fromReaderSerial(const uchar serial[6]);

} // namespace KeyCode

#endif // KEYCODE_H
