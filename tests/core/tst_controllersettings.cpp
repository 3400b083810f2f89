/*
 * Drives the Controller's settings loading and saving against a sandboxed settings store. It
 * checks defaults, the cutting of out-of-range and mistyped values, address and key parsing, and
 * the autostart entry. Each test writes raw values into the user or machine scope through
 * ControllerSandbox, builds a Controller, calls loadSettings and inspects its public fields.
 * Several tests then call applySettings and read the store back to see what was written. The init
 * slot runs before every test, so each starts from an empty sandbox with no autostart file, and
 * LogCapture counts log lines that contain a given text.
 */
#include <QtTest>

#include <QHostAddress>
#include <QSettings>

#include "controllertestsupport.h"
#include "core/controller.h"

class TestControllerSettings : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this before each test function. Removing the autostart file as well as resetting
    // the sandbox keeps one test's applySettings from leaving an entry that the next test would
    // see.
    void init() { sandbox.reset(); QFile::remove(Controller::autostartFilePath()); }

    void defaultsOfAnEmptyStore();
    void integersAreCutToTheFieldWidth_data();
    void integersAreCutToTheFieldWidth();
    void flagTexts_data();
    void flagTexts();
    void stationAddress_data();
    void stationAddress();
    void outOfRangeStationChoicesFallBack();
    void wrongTypesNeverCrash();
    void machineScopeIsCopiedOnce();
    void machineScopeServesAsFallbackWithoutCopy();
    void roundTripThroughApplySettings();
    void autostartEntryFollowsTheFlag();
    void groupDeviceKey_data();
    void groupDeviceKey();
    void smsServiceAddress_data();
    void smsServiceAddress();

private:
    // Holds the isolated settings locations; its user file and xdg path are what the tests read
    // back after saving.
    ControllerSandbox sandbox;
};

void TestControllerSettings::defaultsOfAnEmptyStore()
{
    Controller c;
    // Set to the opposite of its default first, so the later check proves loadSettings assigns the
    // default when the store holds nothing, instead of leaving the field as it was.
    c.enablePanicRestore = false;
    c.loadSettings();
    // An empty store counts as a first run; the machine-scope tests show that SettingsSaved set to
    // true clears this.
    QVERIFY(c.isFirstRun());
    QCOMPARE(c.keyUooCode, 0u);
    QCOMPARE(c.receiverNum, quint8(1));
    QCOMPARE(c.lineNum, quint8(1));
    QCOMPARE(c.autoStartReceiver, true);
    QCOMPARE(c.testMsgInterval, quint16(900));
    QCOMPARE(c.sendAutoTest, true);
    QCOMPARE(c.sendKvrDuress, true);
    QCOMPARE(c.sendDeviceReplaced, false);
    QCOMPARE(c.kvrDuressCode, quint16(121));
    QCOMPARE(c.rieltaFailCode, quint16(380));
    QCOMPARE(c.enablePanicRestore, true);
    QCOMPARE(c.panicRestoreInterval, quint16(60));
    QCOMPARE(c.mainLogRotateInterval, quint16(30));
    QCOMPARE(c.disconnectInterval, quint16(300));
    QCOMPARE(c.backupPath, QString());
    QCOMPARE(c.controlObjectTestInterval, 600);
    QCOMPARE(c.udpRcvPort, quint16(10500));
    QCOMPARE(c.udpRcvBufferSize, 8 * 1024 * 1024);
    QCOMPARE(c.liveJournalMaxRows, 200000);
    QCOMPARE(c.tcpRemotePort, quint16(5001));
    QCOMPARE(c.meianPort, quint16(7000));
    QCOMPARE(c.httpPort, quint16(8001));
    QCOMPARE(c.tcpRemoteIP, QHostAddress(QStringLiteral("127.0.0.1")));
    QCOMPARE(c.comPort, QStringLiteral("None"));
    QCOMPARE(c.comBits, quint8(8));
    QCOMPARE(c.comStopBits, quint8(1));
    QCOMPARE(c.comBaudRate, 19200u);
    QCOMPARE(c.rpcPort, quint16(45432));
    QCOMPARE(c.paramsPort, quint16(25002));
    QCOMPARE(c.smsPort, quint16(3124));
    QCOMPARE(c.enableSmsNotifications, false);
    QCOMPARE(c.smsServiceAddress, QHostAddress(QStringLiteral("127.0.0.1")));
    // Reading writes nothing.
    QVERIFY(!QFile::exists(sandbox.userFile()) || ControllerSandbox::user("Common/SettingsSaved").isNull());
}

void TestControllerSettings::integersAreCutToTheFieldWidth_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<qint64>("expected");
    // 300 does not fit an 8-bit field and wraps: 300 - 256 = 44.
    QTest::newRow("ReceiverNum 300") << "Common/ReceiverNum" << QVariant(300) << qint64(44);
    // The 16-bit wrap: 70000 - 65536 = 4464.
    QTest::newRow("UdpRcvPort 70000") << "Network/UdpRcvPort" << QVariant(70000) << qint64(4464);
    // -1 cut to 8 bits is 0xFF = 255.
    QTest::newRow("ComBits -1") << "Network/ComBits" << QVariant(-1) << qint64(255);
    // Text that does not parse as a number reads as 0.
    QTest::newRow("TestMsgInterval text") << "Common/TestMsgInterval" << QVariant("abc") << qint64(0);
    // 4000000000 is above the signed 32-bit range but fits unsigned, so it arrives unchanged.
    QTest::newRow("KeyUooCode big") << "Common/KeyUooCode" << QVariant(4000000000u) << qint64(4000000000u);
    QTest::newRow("ControlObjectNumber") << "Common/ControlObjectNumber" << QVariant(123456) << qint64(123456);
    QTest::newRow("UdpRcvBufferSize") << "Network/UdpRcvBufferSize" << QVariant(65536) << qint64(65536);
    // A zero buffer size is not taken; the default of 8 * 1024 * 1024 = 8388608 stays.
    QTest::newRow("UdpRcvBufferSize 0 keeps default") << "Network/UdpRcvBufferSize" << QVariant(0)
                                                      << qint64(8 * 1024 * 1024);
    QTest::newRow("LiveJournalMaxRows") << "Common/LiveJournalMaxRows" << QVariant(5000) << qint64(5000);
    // A negative row limit likewise leaves the default of 200000.
    QTest::newRow("LiveJournalMaxRows -1 keeps default") << "Common/LiveJournalMaxRows" << QVariant(-1)
                                                         << qint64(200000);
}

void TestControllerSettings::integersAreCutToTheFieldWidth()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(qint64, expected);
    ControllerSandbox::setUser(key, stored);
    Controller c;
    c.loadSettings();
    // Maps each key to the field it loads into, widened to qint64 so that 8-, 16- and 32-bit
    // fields compare against one expected column. A key missing from this table would read as 0.
    const QHash<QString, qint64> fields = {
        {"Common/ReceiverNum", c.receiverNum},     {"Network/UdpRcvPort", c.udpRcvPort},
        {"Network/ComBits", c.comBits},            {"Common/TestMsgInterval", c.testMsgInterval},
        {"Common/KeyUooCode", c.keyUooCode},       {"Common/ControlObjectNumber", c.controlObjectNumber},
        {"Network/UdpRcvBufferSize", c.udpRcvBufferSize}, {"Common/LiveJournalMaxRows", c.liveJournalMaxRows},
    };
    QCOMPARE(fields.value(key), expected);

    // Written back cut at the next save.
    c.applySettings();
    Controller again;
    again.loadSettings();
    // Only the ReceiverNum row checks the store after the save: it then holds the wrapped 44, not
    // the original 300.
    if (key == QLatin1String("Common/ReceiverNum"))
        QCOMPARE(ControllerSandbox::user(key).toInt(), 44);
}

void TestControllerSettings::flagTexts_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("expected");
    QTest::newRow("true") << "true" << true;
    QTest::newRow("false") << "false" << false;
    // Case does not matter for the word false.
    QTest::newRow("FALSE") << "FALSE" << false;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("yes") << "yes" << true;
    // The rows follow QVariant's text-to-bool rule, where empty text, "0" and "false" in any case
    // read as false, so "no" reads as true.
    QTest::newRow("no") << "no" << true;
}

void TestControllerSettings::flagTexts()
{
    QFETCH(QString, stored);
    QFETCH(bool, expected);
    // A Network flag and a Common flag get the same text, which shows that both groups share the
    // rule.
    ControllerSandbox::setUser(QStringLiteral("Network/UseMeian"), stored);
    ControllerSandbox::setUser(QStringLiteral("Common/SendAutoTest"), stored);
    Controller c;
    c.loadSettings();
    QCOMPARE(c.useMeian, expected);
    QCOMPARE(c.sendAutoTest, expected);
}

void TestControllerSettings::stationAddress_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("writtenBack");
    QTest::newRow("valid") << "10.1.2.3" << "10.1.2.3" << "10.1.2.3";
    // An octet above 255, a word and an empty group all fail to parse, which leaves the address
    // null, written here as an empty string.
    QTest::newRow("group above 255") << "10.1.2.300" << "" << "";
    QTest::newRow("words") << "station" << "" << "";
    QTest::newRow("empty group") << "10..2.3" << "" << "";
}

void TestControllerSettings::stationAddress()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    QFETCH(QString, writtenBack);
    ControllerSandbox::setUser(QStringLiteral("Network/TcpRemoteIP"), stored);
    Controller c;
    c.loadSettings();
    // Null is mapped to an empty string explicitly, so the comparison does not depend on how a
    // null address prints.
    QCOMPARE(c.tcpRemoteIP.isNull() ? QString() : c.tcpRemoteIP.toString(), expected);
    c.applySettings();
    // applySettings writes the parsed value, so the store gets empty text in place of an
    // unparsable address.
    QCOMPARE(ControllerSandbox::user(QStringLiteral("Network/TcpRemoteIP")).toString(), writtenBack);
}

void TestControllerSettings::outOfRangeStationChoicesFallBack()
{
    LogCapture log;
    // 7 and 3 are rejected, while the second half shows that 4 and 2 are accepted.
    ControllerSandbox::setUser(QStringLiteral("Common/PCNProtocol"), 7);
    ControllerSandbox::setUser(QStringLiteral("Common/PCNTransport"), 3);
    Controller c;
    c.loadSettings();
    QCOMPARE(c.pcnProtocolType, quint8(0));
    QCOMPARE(c.pcnTransport, quint8(0));
    // Each rejected choice falls back to 0 and is logged exactly once under its key name.
    QCOMPARE(log.count(QStringLiteral("PCNProtocol")), 1);
    QCOMPARE(log.count(QStringLiteral("PCNTransport")), 1);

    ControllerSandbox::setUser(QStringLiteral("Common/PCNProtocol"), 4);
    ControllerSandbox::setUser(QStringLiteral("Common/PCNTransport"), 2);
    // The same Controller reloads, so loadSettings also overwrites values kept from an earlier
    // load.
    c.loadSettings();
    QCOMPARE(c.pcnProtocolType, quint8(4));
    QCOMPARE(c.pcnTransport, quint8(2));
}

void TestControllerSettings::wrongTypesNeverCrash()
{
    // Each key gets a value of a type the field cannot use: a list for a number, raw bytes for the
    // baud rate, a number for a path and a list for an address.
    ControllerSandbox::setUser(QStringLiteral("Common/ReceiverNum"), QStringList{"a", "b"});
    ControllerSandbox::setUser(QStringLiteral("Network/ComBaudRate"), QByteArray("\x01\x02"));
    ControllerSandbox::setUser(QStringLiteral("Common/BackupPath"), 17);
    ControllerSandbox::setUser(QStringLiteral("Network/TcpRemoteIP"), QStringList{"1", "2"});
    Controller c;
    c.loadSettings();
    // Unusable numbers read as 0, a number given for a path becomes its decimal text, and an
    // unusable address stays null.
    QCOMPARE(c.receiverNum, quint8(0));
    QCOMPARE(c.comBaudRate, 0u);
    QCOMPARE(c.backupPath, QStringLiteral("17"));
    QVERIFY(c.tcpRemoteIP.isNull());
}

void TestControllerSettings::machineScopeIsCopiedOnce()
{
    // The machine scope claims saved settings while the user scope says it has not saved; with
    // this combination, loading copies the machine scope.
    ControllerSandbox::setSystem(QStringLiteral("Common/SettingsSaved"), true);
    ControllerSandbox::setSystem(QStringLiteral("Common/ReceiverNum"), 12);
    ControllerSandbox::setSystem(QStringLiteral("Data/DATA1"), QStringLiteral("abc"));
    ControllerSandbox::setUser(QStringLiteral("Common/SettingsSaved"), false);
    ControllerSandbox::setUser(QStringLiteral("Common/ReceiverNum"), 3);

    Controller c;
    c.loadSettings();
    // The machine value 12 wins over the user's 3 because the copy overwrites the user scope.
    QCOMPARE(c.receiverNum, quint8(12));
    QVERIFY(!c.isFirstRun());
    // Every key was copied into the user scope, Data and the flag included.
    QCOMPARE(ControllerSandbox::user(QStringLiteral("Common/ReceiverNum")).toInt(), 12);
    QCOMPARE(ControllerSandbox::user(QStringLiteral("Data/DATA1")).toString(), QStringLiteral("abc"));
    QCOMPARE(ControllerSandbox::user(QStringLiteral("Common/SettingsSaved")).toBool(), true);

    // Once saved in the user scope, the machine scope is not copied again.
    ControllerSandbox::setSystem(QStringLiteral("Common/ReceiverNum"), 99);
    // A fresh Controller now finds SettingsSaved true in the user scope, keeps 12 and ignores the
    // machine's new 99.
    Controller again;
    again.loadSettings();
    QCOMPARE(again.receiverNum, quint8(12));
}

void TestControllerSettings::machineScopeServesAsFallbackWithoutCopy()
{
    // Unlike the previous test, the user scope holds no SettingsSaved entry; the machine value is
    // read, but nothing lands in the user scope.
    ControllerSandbox::setSystem(QStringLiteral("Common/SettingsSaved"), true);
    ControllerSandbox::setSystem(QStringLiteral("Common/ReceiverNum"), 21);
    Controller c;
    c.loadSettings();
    QCOMPARE(c.receiverNum, quint8(21));
    QVERIFY(!c.isFirstRun());
    QVERIFY(ControllerSandbox::user(QStringLiteral("Common/ReceiverNum")).isNull());
}

void TestControllerSettings::roundTripThroughApplySettings()
{
    LogCapture log;
    Controller c;
    c.loadSettings();
    // Values near type limits and a non-ASCII path check that each field survives the store
    // unchanged: 3000000000 needs unsigned 32 bits, and 65535 is the 16-bit maximum.
    c.keyUooCode = 3000000000u;
    c.receiverNum = 200;
    c.pcnProtocolType = 3;
    c.pcnTransport = 1;
    c.sendKvrValidCode = false;
    c.kvrValidCode = 999;
    c.enableBackup = true;
    c.backupPath = QStringLiteral("/var/backup/кел");
    c.controlObjectNumber = 65535;
    c.udpRcvPort = 65535;
    c.tcpRemoteIP = QHostAddress(QStringLiteral("192.168.7.8"));
    c.comPort = QStringLiteral("/dev/ttyS1");
    c.comBaudRate = 115200;
    c.enableSmsNotifications = true;
    c.smsPort = 4000;
    c.applySettings();
    // Each save logs this success text once.
    QCOMPARE(log.count(QStringLiteral("Новые настройки успешно сохранены")), 1);
    QVERIFY(QFile::exists(sandbox.userFile()));
    QCOMPARE(ControllerSandbox::user(QStringLiteral("Common/SettingsSaved")).toBool(), true);
    // EnablePanicRestore is written with its default even though the test never set it.
    QCOMPARE(ControllerSandbox::user(QStringLiteral("Common/EnablePanicRestore")).toBool(), true);
    // RpcAdminPassword and the group-device key are never written by the program.
    QVERIFY(ControllerSandbox::user(QStringLiteral("Network/RpcAdminPassword")).isNull());
    QVERIFY(ControllerSandbox::user(QStringLiteral("Network/GroupDeviceKey")).isNull());

    // A second Controller reads back what the first saved, which shows that each field uses the
    // same key for writing and reading.
    Controller d;
    d.loadSettings();
    QVERIFY(!d.isFirstRun());
    QCOMPARE(d.keyUooCode, 3000000000u);
    QCOMPARE(d.receiverNum, quint8(200));
    QCOMPARE(d.pcnProtocolType, quint8(3));
    QCOMPARE(d.pcnTransport, quint8(1));
    QCOMPARE(d.sendKvrValidCode, false);
    QCOMPARE(d.kvrValidCode, quint16(999));
    QCOMPARE(d.enableBackup, true);
    QCOMPARE(d.backupPath, QStringLiteral("/var/backup/кел"));
    QCOMPARE(d.controlObjectNumber, 65535);
    QCOMPARE(d.udpRcvPort, quint16(65535));
    QCOMPARE(d.tcpRemoteIP, QHostAddress(QStringLiteral("192.168.7.8")));
    QCOMPARE(d.comPort, QStringLiteral("/dev/ttyS1"));
    QCOMPARE(d.comBaudRate, 115200u);
    QCOMPARE(d.enableSmsNotifications, true);
    QCOMPARE(d.smsPort, quint16(4000));
}

void TestControllerSettings::autostartEntryFollowsTheFlag()
{
    // The entry lies under the sandbox's xdg directory, so the tests never touch the real user
    // autostart folder.
    const QString entry = Controller::autostartFilePath();
    QVERIFY(entry.startsWith(sandbox.path(QStringLiteral("xdg"))));
    QVERIFY(entry.endsWith(QStringLiteral("/autostart/KELReceiver.desktop")));

    // The Controller is never loaded; applySettings alone creates the entry.
    Controller c;
    c.autoStartReceiver = true;
    c.applySettings();
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    // The file begins with the desktop-entry group header. Exec holds the quoted path of the
    // running executable, and the quotes keep a path with spaces as one argument.
    QVERIFY(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    QVERIFY(text.contains(QStringLiteral("Exec=\"") + QCoreApplication::applicationFilePath() + "\"\n"));

    // Clearing the flag and saving deletes the entry.
    c.autoStartReceiver = false;
    c.applySettings();
    QVERIFY(!QFile::exists(entry));
    // Removing an entry that is not there does nothing.
    c.applySettings();
    QVERIFY(!QFile::exists(entry));
}

void TestControllerSettings::groupDeviceKey_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QByteArray>("expected");
    // 32 hex digits decode to a 16-byte key.
    QTest::newRow("valid")
        << QVariant("00112233445566778899aabbccddeeff")
        << QByteArray::fromHex("00112233445566778899aabbccddeeff");
    // Upper-case digits decode to the same bytes.
    QTest::newRow("upper case")
        << QVariant("00112233445566778899AABBCCDDEEFF")
        << QByteArray::fromHex("00112233445566778899aabbccddeeff");
    // Missing, short, non-hex and 33-digit values all leave the key empty.
    QTest::newRow("missing") << QVariant() << QByteArray();
    QTest::newRow("short") << QVariant("00112233") << QByteArray();
    QTest::newRow("not hex") << QVariant("zz112233445566778899aabbccddeeff") << QByteArray();
    QTest::newRow("33 digits") << QVariant("00112233445566778899aabbccddeeff0") << QByteArray();
}

void TestControllerSettings::groupDeviceKey()
{
    QFETCH(QVariant, stored);
    QFETCH(QByteArray, expected);
    // The missing row writes nothing, so the key is truly absent rather than stored as an invalid
    // value.
    if (stored.isValid())
        ControllerSandbox::setUser(QStringLiteral("Network/GroupDeviceKey"), stored);
    LogCapture log;
    Controller c;
    c.loadSettings();
    QCOMPARE(c.groupDeviceKey, expected);
    // A rejected or missing key gives exactly one log line naming GroupDeviceKey; a valid key
    // gives none.
    QCOMPARE(log.count(QStringLiteral("GroupDeviceKey")), expected.isEmpty() ? 1 : 0);
    // The key never reaches the log.
    if (stored.isValid())
        QCOMPARE(log.count(stored.toString()), 0);
}

void TestControllerSettings::smsServiceAddress_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("another host") << "10.0.0.7" << "10.0.0.7";
    // Blanks around the address are trimmed before parsing.
    QTest::newRow("blanks around") << " 10.0.0.7 " << "10.0.0.7";
    // A bad address must not open the client to every sender.
    QTest::newRow("words") << "sms-service" << "127.0.0.1";
    // Empty text also falls back to loopback.
    QTest::newRow("empty") << "" << "127.0.0.1";
}

void TestControllerSettings::smsServiceAddress()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    ControllerSandbox::setUser(QStringLiteral("SMS/SmsServiceAddress"), stored);
    Controller c;
    c.loadSettings();
    QCOMPARE(c.smsServiceAddress.toString(), expected);
}

QTEST_MAIN(TestControllerSettings)
#include "tst_controllersettings.moc"
