// Controller: loading and applying the settings, the group-device key and the autostart entry.

#include "controller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include "kelutils.h"
#include "controller_p.h"

namespace {

// Integer settings: the store's integer conversion (no number gives 0), cut
// to the field's width by the caller.
int readInt(const QSettings &s, const char *key, int def)
{
    // A key that is present but holds text that is not a number reads as 0, not as def; def only
    // counts when the key is missing. Callers then cast to the field's width, so a stored 300 read
    // into a quint8 field becomes 44.
    return s.value(QLatin1String(key), def).toInt();
}

// Same rule as readInt, for the unsigned fields KeyUooCode and ComBaudRate.
uint readUInt(const QSettings &s, const char *key, uint def)
{
    return s.value(QLatin1String(key), def).toUInt();
}

// A flag is true unless the stored text is empty, 0 or false (any case).
bool readFlag(const QSettings &s, const char *key, bool def)
{
    // A missing key returns def itself, which is a bool, so the type test below sends it straight
    // back unchanged.
    const QVariant v = s.value(QLatin1String(key), def);
    // A value still held as a bool is taken as is. Text read back from the store goes through the
    // string test instead.
    if (v.type() == QVariant::Bool)
        return v.toBool();
    // Text is trimmed and lowered before the test. " True " becomes "true" and gives true, and any
    // other word, such as "no", also gives true.
    const QString text = v.toString().trimmed().toLower();
    return !(text.isEmpty() || text == QLatin1String("0") || text == QLatin1String("false"));
}

// Desktop-entry quoting of one argument of the Exec key.
QString quoteExecArgument(const QString &arg)
{
    // Each double quote, backquote, dollar sign and backslash gets a backslash in front. Only
    // after that is each percent sign doubled, so the doubled percent signs get no backslash.
    QString quoted;
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // In an Exec line a percent sign starts a field code, so it is doubled to stay literal. For
    // example, /opt/a$b%c becomes "/opt/a\$b%%c", and an empty argument becomes "".
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

// --------------------------------------------------------------- settings

bool Controller::isFirstRun() const
{
    // Stays true until the user store holds Common/SettingsSaved. applySettings writes that flag,
    // and the machine copy in loadSettings brings it along as well.
    std::unique_ptr<QSettings> s(userSettings());
    return !readFlag(*s, "Common/SettingsSaved", false);
}

void Controller::loadSettings()
{
    std::unique_ptr<QSettings> s(userSettings());

    // The user store has never been saved. If the system-scope store has been, every machine key
    // is copied into the user store and synced, overwriting user keys of the same name. The copy
    // includes SettingsSaved, so it happens only once.
    if (!readFlag(*s, "Common/SettingsSaved", false)) {
        const QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, Organization,
                                Application);
        if (readFlag(machine, "Common/SettingsSaved", false)) {
            const QStringList keys = machine.allKeys();
            for (const QString &key : keys)
                s->setValue(key, machine.value(key));
            s->sync();
        }
    }

    // The lock is taken before any field is assigned and is held until the function returns.
    // Anyone reading under settingsLock therefore never sees a half-loaded mix of old and new
    // values.
    QWriteLocker lock(&settingsLock);

    // Each field still holds its default here (initialize runs once), so the
    // defaults are written in one place: the field initialisers.

    s->beginGroup(QStringLiteral("Common"));
    keyUooCode = readUInt(*s, "KeyUooCode", keyUooCode);
    receiverNum = quint8(readInt(*s, "ReceiverNum", receiverNum));
    lineNum = quint8(readInt(*s, "LineNum", lineNum));
    autoStartReceiver = readFlag(*s, "AutoStartReceiver", autoStartReceiver);
    // A missing key or non-numeric text both read as 0, which is in range, so only a stored number
    // outside 0..4 logs a warning. Such a number falls back to 0.
    const int protocolValue = readInt(*s, "PCNProtocol", 0);
    if (protocolValue < 0 || protocolValue > 4) {
        // Without a valid encoder the station would get no lines at all.
        qWarning().noquote() << "Неверное значение PCNProtocol:" << protocolValue
                             << "- используется 0 (Surgard 4)";
        pcnProtocolType = 0;
    } else {
        pcnProtocolType = quint8(protocolValue);
    }
    // Same scheme as PCNProtocol, with the range 0..2.
    const int transportValue = readInt(*s, "PCNTransport", 0);
    if (transportValue < 0 || transportValue > 2) {
        qWarning().noquote() << "Неверное значение PCNTransport:" << transportValue
                             << "- используется 0 (TCP)";
        pcnTransport = 0;
    } else {
        pcnTransport = quint8(transportValue);
    }
    // The cast keeps the low 16 bits, so a stored 70000 becomes 4464 rather than being rejected.
    // The other quint16 fields behave the same way.
    testMsgInterval = quint16(readInt(*s, "TestMsgInterval", testMsgInterval));
    sendDisconnectMessage = readFlag(*s, "SendDisconnectMessage", sendDisconnectMessage);
    sendGroupArrived = readFlag(*s, "SendGroupArrived", sendGroupArrived);
    sendStuffArrived = readFlag(*s, "SendStuffArrived", sendStuffArrived);
    sendAutoTest = readFlag(*s, "SendAutoTest", sendAutoTest);
    useSeqAlarmFilter = readFlag(*s, "UseSeqAlarmFilter", useSeqAlarmFilter);
    seqAlarmFilterTime = quint16(readInt(*s, "SeqAlarmFilterTime", seqAlarmFilterTime));
    sendKvrDisconnect = readFlag(*s, "SendKvrDisconnect", sendKvrDisconnect);
    sendKvrCaseOpen = readFlag(*s, "SendKvrCaseOpen", sendKvrCaseOpen);
    sendKvrWrongCode = readFlag(*s, "SendKvrWrongCode", sendKvrWrongCode);
    sendKvrValidCode = readFlag(*s, "SendKvrValidCode", sendKvrValidCode);
    sendKvrDuress = readFlag(*s, "SendKvrDuress", sendKvrDuress);
    sendDeviceReplaced = readFlag(*s, "SendDeviceReplaced", sendDeviceReplaced);
    sendKeyNotFound = readFlag(*s, "SendKeyNotFound", sendKeyNotFound);
    sendRepeatPowerOn = readFlag(*s, "SendRepeatPowerOn", sendRepeatPowerOn);
    sendRieltaDisconnect = readFlag(*s, "SendRieltaDisconnect", sendRieltaDisconnect);
    sendRieltaCaseOpen = readFlag(*s, "SendRieltaCaseOpen", sendRieltaCaseOpen);
    sendRieltaBattery = readFlag(*s, "SendRieltaBattery", sendRieltaBattery);
    sendRieltaFail = readFlag(*s, "SendRieltaFail", sendRieltaFail);
    disconnectCode = quint16(readInt(*s, "DisconnectCode", disconnectCode));
    stuffArrivedCode = quint16(readInt(*s, "StuffArrivedCode", stuffArrivedCode));
    groupArrivedCode = quint16(readInt(*s, "GroupArrivedCode", groupArrivedCode));
    kvrDisconnectCode = quint16(readInt(*s, "KvrDisconnectCode", kvrDisconnectCode));
    kvrCaseOpenCode = quint16(readInt(*s, "KvrCaseOpenCode", kvrCaseOpenCode));
    kvrWrongCode = quint16(readInt(*s, "KvrWrongCode", kvrWrongCode));
    kvrValidCode = quint16(readInt(*s, "KvrValidCode", kvrValidCode));
    kvrDuressCode = quint16(readInt(*s, "KvrDuressCode", kvrDuressCode));
    deviceReplacedCode = quint16(readInt(*s, "DeviceReplacedCode", deviceReplacedCode));
    keyNotFoundCode = quint16(readInt(*s, "KeyNotFoundCode", keyNotFoundCode));
    repeatPowerOnCode = quint16(readInt(*s, "RepeatPowerOnCode", repeatPowerOnCode));
    rieltaDisconnectCode = quint16(readInt(*s, "RieltaDisconnectCode", rieltaDisconnectCode));
    rieltaCaseOpenCode = quint16(readInt(*s, "RieltaCaseOpenCode", rieltaCaseOpenCode));
    rieltaBatteryCode = quint16(readInt(*s, "RieltaBatteryCode", rieltaBatteryCode));
    rieltaFailCode = quint16(readInt(*s, "RieltaFailCode", rieltaFailCode));
    // This field is set to true on every load. The stored EnablePanicRestore key is not read,
    // although applySettings writes it.
    enablePanicRestore = true;
    panicRestoreInterval = quint16(readInt(*s, "PanicRestoreInterval", panicRestoreInterval));
    mainLogRotateInterval = quint16(readInt(*s, "MainLogRotateInterval", mainLogRotateInterval));
    disconnectInterval = quint16(readInt(*s, "DisconnectInterval", disconnectInterval));
    enableBackup = readFlag(*s, "EnableBackup", enableBackup);
    // The path is taken as stored, with no check that it exists.
    backupPath = s->value(QStringLiteral("BackupPath"), backupPath).toString();
    sendControlObjTests = readFlag(*s, "SendControlObjTests", sendControlObjTests);
    controlObjectNumber = readInt(*s, "ControlObjectNumber", controlObjectNumber);
    controlObjectTestInterval = readInt(*s, "ControlObjectTestInterval", controlObjectTestInterval);
    {
        // Only a positive number replaces the current value. Zero, a negative number or
        // non-numeric text (which reads as 0) keeps the field's value and logs a warning.
        const int value = readInt(*s, "LiveJournalMaxRows", liveJournalMaxRows);
        if (value > 0) {
            liveJournalMaxRows = value;
        } else {
            qWarning().noquote() << "Неверное значение LiveJournalMaxRows:" << value
                                 << "- используется" << liveJournalMaxRows;
        }
    }
    s->endGroup();

    s->beginGroup(QStringLiteral("Network"));
    udpRcvPort = quint16(readInt(*s, "UdpRcvPort", udpRcvPort));
    {
        // Same rule as LiveJournalMaxRows: the value must be above zero to replace the current
        // buffer size.
        const int value = readInt(*s, "UdpRcvBufferSize", udpRcvBufferSize);
        if (value > 0) {
            udpRcvBufferSize = value;
        } else {
            qWarning().noquote() << "Неверное значение UdpRcvBufferSize:" << value
                                 << "- используется" << udpRcvBufferSize;
        }
    }
    tcpRemotePort = quint16(readInt(*s, "TcpRemotePort", tcpRemotePort));
    meianPort = quint16(readInt(*s, "MeianPort", meianPort));
    useMeian = readFlag(*s, "UseMeian", useMeian);
    tcpLocalPort = quint16(readInt(*s, "TcpLocalPort", tcpLocalPort));
    httpPort = quint16(readInt(*s, "HTTPPort", httpPort));
    {
        // Text that does not parse, or that parses as something other than IPv4 (for example
        // "::1"), leaves a null address. The SMS address below keeps its previous value in that
        // case instead. A null address is stored as empty text, and empty text parses to null
        // again.
        const QString text = s->value(QStringLiteral("TcpRemoteIP"), tcpRemoteIP.toString()).toString();
        QHostAddress address;
        if (!address.setAddress(text.trimmed()) || address.protocol() != QAbstractSocket::IPv4Protocol)
            address = QHostAddress();
        tcpRemoteIP = address;
    }
    useHttp = readFlag(*s, "UseHTTP", useHttp);
    comPort = s->value(QStringLiteral("ComPort"), comPort).toString();
    comParity = quint8(readInt(*s, "ComParity", comParity));
    comBits = quint8(readInt(*s, "ComBits", comBits));
    comStopBits = quint8(readInt(*s, "ComStopBits", comStopBits));
    comBaudRate = readUInt(*s, "ComBaudRate", comBaudRate);
    rpcPort = quint16(readInt(*s, "RpcPort", rpcPort));
    paramsPort = quint16(readInt(*s, "ParamsPort", paramsPort));
    // The settings are still inside the Network group at this point, so the key read is
    // Network/GroupDeviceKey. The read also runs under the write lock.
    readGroupDeviceKey(*s);
    s->endGroup();

    s->beginGroup(QStringLiteral("SMS"));
    enableSmsNotifications = readFlag(*s, "EnableSmsNotifications", enableSmsNotifications);
    smsPort = quint16(readInt(*s, "SmsPort", smsPort));
    // Only datagrams from this address count as the SMS service's.
    {
        // applySettings does not write this key, so the value comes only from what the store
        // already holds. If the key is missing, the current address's text is the default.
        const QString text = s->value(QStringLiteral("SmsServiceAddress"),
                                      smsServiceAddress.toString()).toString();
        QHostAddress address;
        // Unlike TcpRemoteIP, a bad or non-IPv4 value keeps the current address and logs a
        // warning.
        if (address.setAddress(text.trimmed()) && address.protocol() == QAbstractSocket::IPv4Protocol) {
            smsServiceAddress = address;
        } else {
            qWarning().noquote() << "Неверный адрес сервиса SMS (SMS/SmsServiceAddress):" << text
                                 << "- используется" << smsServiceAddress.toString();
        }
    }
    s->endGroup();
}

void Controller::readGroupDeviceKey(const QSettings &settings)
{
    // 32 hex digits; the key itself never reaches the log.
    const QString text = settings.value(QStringLiteral("GroupDeviceKey")).toString().trimmed();
    // Stays empty unless the trimmed text is exactly 32 hex digits, which fromHex turns into 16
    // bytes.
    QByteArray key;
    // Function-local static, so the pattern is built only once for all calls.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    if (hex.match(text).hasMatch())
        key = QByteArray::fromHex(text.toLatin1());
    // Any text that fails the pattern leaves the key empty and logs an error. The field is then
    // assigned the empty key, so an earlier valid key does not survive a bad reload.
    if (key.size() != 16) {
        key.clear();
        qCritical() << "ERROR: Ключ групповых устройств (Network/GroupDeviceKey) не задан или задан"
                       " неверно, кадры групповых устройств будут отклоняться";
    }
    groupDeviceKey = key;
}

void Controller::applySettings()
{
    // Writes every field back to the user store. LiveJournalMaxRows, UdpRcvBufferSize,
    // GroupDeviceKey and SmsServiceAddress are not written, so they keep whatever the store
    // already holds.
    std::unique_ptr<QSettings> s(userSettings());

    s->beginGroup(QStringLiteral("Common"));
    s->setValue(QStringLiteral("KeyUooCode"), uint(keyUooCode));
    s->setValue(QStringLiteral("ReceiverNum"), int(receiverNum));
    s->setValue(QStringLiteral("LineNum"), int(lineNum));
    s->setValue(QStringLiteral("AutoStartReceiver"), autoStartReceiver);
    // Setting this flag makes isFirstRun false and stops loadSettings from copying the machine
    // settings again.
    s->setValue(QStringLiteral("SettingsSaved"), true);
    s->setValue(QStringLiteral("PCNProtocol"), int(pcnProtocolType));
    s->setValue(QStringLiteral("PCNTransport"), int(pcnTransport));
    s->setValue(QStringLiteral("TestMsgInterval"), int(testMsgInterval));
    s->setValue(QStringLiteral("SendDisconnectMessage"), sendDisconnectMessage);
    s->setValue(QStringLiteral("SendGroupArrived"), sendGroupArrived);
    s->setValue(QStringLiteral("SendStuffArrived"), sendStuffArrived);
    s->setValue(QStringLiteral("SendAutoTest"), sendAutoTest);
    s->setValue(QStringLiteral("UseSeqAlarmFilter"), useSeqAlarmFilter);
    s->setValue(QStringLiteral("SeqAlarmFilterTime"), int(seqAlarmFilterTime));
    s->setValue(QStringLiteral("DisconnectCode"), int(disconnectCode));
    s->setValue(QStringLiteral("StuffArrivedCode"), int(stuffArrivedCode));
    s->setValue(QStringLiteral("GroupArrivedCode"), int(groupArrivedCode));
    s->setValue(QStringLiteral("SendKvrDisconnect"), sendKvrDisconnect);
    s->setValue(QStringLiteral("SendKvrCaseOpen"), sendKvrCaseOpen);
    s->setValue(QStringLiteral("SendKvrWrongCode"), sendKvrWrongCode);
    s->setValue(QStringLiteral("SendKvrValidCode"), sendKvrValidCode);
    s->setValue(QStringLiteral("SendKvrDuress"), sendKvrDuress);
    s->setValue(QStringLiteral("SendRieltaDisconnect"), sendRieltaDisconnect);
    s->setValue(QStringLiteral("SendRieltaCaseOpen"), sendRieltaCaseOpen);
    s->setValue(QStringLiteral("SendRieltaBattery"), sendRieltaBattery);
    s->setValue(QStringLiteral("SendRieltaFail"), sendRieltaFail);
    s->setValue(QStringLiteral("SendDeviceReplaced"), sendDeviceReplaced);
    s->setValue(QStringLiteral("SendKeyNotFound"), sendKeyNotFound);
    s->setValue(QStringLiteral("SendRepeatPowerOn"), sendRepeatPowerOn);
    s->setValue(QStringLiteral("KvrDisconnectCode"), int(kvrDisconnectCode));
    s->setValue(QStringLiteral("KvrCaseOpenCode"), int(kvrCaseOpenCode));
    s->setValue(QStringLiteral("KvrWrongCode"), int(kvrWrongCode));
    s->setValue(QStringLiteral("KvrValidCode"), int(kvrValidCode));
    s->setValue(QStringLiteral("KvrDuressCode"), int(kvrDuressCode));
    s->setValue(QStringLiteral("RieltaDisconnectCode"), int(rieltaDisconnectCode));
    s->setValue(QStringLiteral("RieltaCaseOpenCode"), int(rieltaCaseOpenCode));
    s->setValue(QStringLiteral("RieltaBatteryCode"), int(rieltaBatteryCode));
    s->setValue(QStringLiteral("RieltaFailCode"), int(rieltaFailCode));
    s->setValue(QStringLiteral("DeviceReplacedCode"), int(deviceReplacedCode));
    s->setValue(QStringLiteral("KeyNotFoundCode"), int(keyNotFoundCode));
    s->setValue(QStringLiteral("RepeatPowerOnCode"), int(repeatPowerOnCode));
    s->setValue(QStringLiteral("EnablePanicRestore"), enablePanicRestore);
    s->setValue(QStringLiteral("PanicRestoreInterval"), int(panicRestoreInterval));
    s->setValue(QStringLiteral("MainLogRotateInterval"), int(mainLogRotateInterval));
    s->setValue(QStringLiteral("DisconnectInterval"), int(disconnectInterval));
    s->setValue(QStringLiteral("EnableBackup"), enableBackup);
    s->setValue(QStringLiteral("BackupPath"), backupPath);
    s->setValue(QStringLiteral("SendControlObjTests"), sendControlObjTests);
    s->setValue(QStringLiteral("ControlObjectNumber"), int(controlObjectNumber));
    s->setValue(QStringLiteral("ControlObjectTestInterval"), int(controlObjectTestInterval));
    s->endGroup();

    s->beginGroup(QStringLiteral("Network"));
    s->setValue(QStringLiteral("UdpRcvPort"), int(udpRcvPort));
    s->setValue(QStringLiteral("TcpRemotePort"), int(tcpRemotePort));
    s->setValue(QStringLiteral("MeianPort"), int(meianPort));
    s->setValue(QStringLiteral("UseMeian"), useMeian);
    // A null address is written as empty text, so the next load reads it back as null.
    s->setValue(QStringLiteral("TcpRemoteIP"), tcpRemoteIP.isNull() ? QString() : tcpRemoteIP.toString());
    s->setValue(QStringLiteral("TcpLocalPort"), int(tcpLocalPort));
    s->setValue(QStringLiteral("HTTPPort"), int(httpPort));
    s->setValue(QStringLiteral("UseHTTP"), useHttp);
    s->setValue(QStringLiteral("ComPort"), comPort);
    s->setValue(QStringLiteral("ComParity"), int(comParity));
    s->setValue(QStringLiteral("ComBits"), int(comBits));
    s->setValue(QStringLiteral("ComStopBits"), int(comStopBits));
    s->setValue(QStringLiteral("ComBaudRate"), uint(comBaudRate));
    s->setValue(QStringLiteral("RpcPort"), int(rpcPort));
    s->setValue(QStringLiteral("ParamsPort"), int(paramsPort));
    s->endGroup();

    s->beginGroup(QStringLiteral("SMS"));
    s->setValue(QStringLiteral("EnableSmsNotifications"), enableSmsNotifications);
    s->setValue(QStringLiteral("SmsPort"), int(smsPort));
    s->endGroup();
    // Flushed before the autostart entry is written and before any restart, so a restarted
    // receiver reads the new values.
    s->sync();

    // Creates or removes the autostart file to match autoStartReceiver, which was just saved.
    updateAutostartEntry();

    qDebug() << "Новые настройки успешно сохранены";

    // The prompt appears only when the receiver is initialised and running. A save made before the
    // receiver has started applies at its next start without asking.
    if (isInitialized() && isRunning())
        askForRestart();
}

void Controller::askForRestart()
{
    // A modal box with no parent; it blocks until answered, and, like any QMessageBox, it must run
    // in the GUI thread. Only Yes restarts the receiver.
    const QMessageBox::StandardButton answer = QMessageBox::warning(
        nullptr, QStringLiteral("Внимание!"),
        QStringLiteral("Для применения изменений, приемник должен быть перезапущен! Перезапустить его сейчас?"),
        QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes)
        restart();
}

QString Controller::autostartFilePath()
{
    // The per-user generic config folder, on Linux usually ~/.config, where desktop autostart
    // entries live.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/KELReceiver.desktop");
}

void Controller::updateAutostartEntry() const
{
    const QString path = autostartFilePath();
    // With autostart off, the entry is deleted. A failed delete, including when the file is
    // absent, is ignored.
    if (!autoStartReceiver) {
        QFile::remove(path);
        return;
    }
    // Creates the autostart folder if needed, since QSaveFile cannot open a file in a folder that
    // does not exist.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and replaces the target only on commit. If the write
    // fails, the previous entry stays as it was. Failing to open returns without any message.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // applicationFilePath needs an application object. Without one, the Exec line becomes "".
    const QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                         : QString();
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=KELReceiver\n"
                                         "Comment=Приемник КЕЛ\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quoteExecArgument(program));
    file.write(entry.toUtf8());
    // The results of write and commit are not checked. A failed commit discards the temporary file
    // and leaves the old entry.
    file.commit();
}
