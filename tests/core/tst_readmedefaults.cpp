// The installer's tables in README.md against the program: every default
// they state is what the Controller holds after loading an empty settings
// store, so the README cannot drift from the code.
#include <QtTest>

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <memory>

#include "controllertestsupport.h"
#include "core/controller.h"

namespace {

// One body row of a README table; key is the first code span of its Setting cell, and is empty
// when the cell has none.
struct DocumentedRow
{
    QString key;
    QString defaultText;   // as the README states it
    bool parsed = false;   // the default cell has a form this test reads
};

// "none" stands for a setting without a value.
const char *const NoValue = "none";

// Renders a bool the way the README writes it, as true or false.
QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Lets an empty held value match a README cell that reads none.
QString orNone(const QString &text)
{
    return text.isEmpty() ? QString::fromLatin1(NoValue) : text;
}

// What the program holds for a documented key, in the form the settings
// file takes it.
using HeldValue = std::function<QString(const Controller &)>;

// Built once on the first call. A documented key missing from this map fails as unknown rather
// than being skipped, so a new README row needs an entry here. Each lambda renders one Controller
// field as the text the README's code span must equal; for example, the group key is shown as
// upper-case hex, or none when it is empty.
const QHash<QString, HeldValue> &heldValues()
{
    static const QHash<QString, HeldValue> values = {
        {QStringLiteral("Network/UdpRcvPort"), [](const Controller &c) { return QString::number(c.udpRcvPort); }},
        {QStringLiteral("Network/TcpRemoteIP"), [](const Controller &c) { return c.tcpRemoteIP.toString(); }},
        {QStringLiteral("Network/TcpRemotePort"), [](const Controller &c) { return QString::number(c.tcpRemotePort); }},
        {QStringLiteral("Network/ComPort"), [](const Controller &c) { return c.comPort; }},
        {QStringLiteral("Network/ComBaudRate"), [](const Controller &c) { return QString::number(c.comBaudRate); }},
        {QStringLiteral("Network/ComBits"), [](const Controller &c) { return QString::number(c.comBits); }},
        {QStringLiteral("Network/ComStopBits"), [](const Controller &c) { return QString::number(c.comStopBits); }},
        {QStringLiteral("Network/ComParity"), [](const Controller &c) { return QString::number(c.comParity); }},
        {QStringLiteral("Network/MeianPort"), [](const Controller &c) { return QString::number(c.meianPort); }},
        {QStringLiteral("Network/RpcPort"), [](const Controller &c) { return QString::number(c.rpcPort); }},
        {QStringLiteral("Network/ParamsPort"), [](const Controller &c) { return QString::number(c.paramsPort); }},
        {QStringLiteral("SMS/SmsPort"), [](const Controller &c) { return QString::number(c.smsPort); }},
        {QStringLiteral("Network/GroupDeviceKey"),
         [](const Controller &c) { return orNone(QString::fromLatin1(c.groupDeviceKey.toHex().toUpper())); }},
        {QStringLiteral("Network/UdpRcvBufferSize"),
         [](const Controller &c) { return QString::number(c.udpRcvBufferSize); }},
        {QStringLiteral("SMS/SmsServiceAddress"), [](const Controller &c) { return c.smsServiceAddress.toString(); }},
        {QStringLiteral("Common/LiveJournalMaxRows"),
         [](const Controller &c) { return QString::number(c.liveJournalMaxRows); }},
        {QStringLiteral("Common/LineNum"), [](const Controller &c) { return QString::number(c.lineNum); }},
        {QStringLiteral("Common/EnablePanicRestore"), [](const Controller &c) { return flag(c.enablePanicRestore); }},
        // No field: the program takes it from the store as it stands, only
        // when it creates the accounts table.
        {QStringLiteral("Network/RpcAdminPassword"),
         [](const Controller &) {
             // Read straight from the native user-scope settings store, so an absent key gives an
             // empty string and therefore none.
             const QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TARVEN"),
                               QStringLiteral("KELReceiver"));
             return orNone(s.value(QStringLiteral("Network/RpcAdminPassword")).toString());
         }},
    };
    return values;
}

QStringList cells(const QString &line)
{
    // "| `A/B` | `1` |" splits into four pieces, the first and last empty, leaving `A/B` and `1`
    // once trimmed.
    QStringList parts = line.trimmed().split(QLatin1Char('|'));
    // A row opens and closes with a bar: drop the empty ends.
    if (parts.size() >= 2) {
        parts.removeFirst();
        parts.removeLast();
    }
    for (QString &part : parts)
        part = part.trimmed();
    return parts;
}

// Returns the text between the first pair of backticks. It returns an empty string when the cell
// has no code span, and an empty span also gives empty.
QString firstCodeSpan(const QString &cell)
{
    static const QRegularExpression code(QStringLiteral("`([^`]*)`"));
    const QRegularExpressionMatch m = code.match(cell);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The rows of the first table under the heading `heading`, read by its
// columns "Setting" and "Default"; false when there is no such table.
bool readTable(const QString &readme, const QString &heading, QList<DocumentedRow> *rows)
{
    const QStringList lines = readme.split(QLatin1Char('\n'));
    // The heading must match a whole line exactly, markup included, as in ### Ports.
    int i = lines.indexOf(heading);
    if (i < 0)
        return false;
    // Skips forward to the first line that starts a table. Meeting another heading first means
    // this section has no table.
    while (++i < lines.size() && !lines.at(i).startsWith(QLatin1Char('|'))) {
        if (lines.at(i).startsWith(QLatin1Char('#')))
            return false;
    }
    // Running off the end of the file without finding a table also fails.
    if (i >= lines.size())
        return false;
    const QStringList header = cells(lines.at(i));
    // Columns are found by their header names, so their order in the README may change. A table
    // lacking either header fails.
    const int keyColumn = header.indexOf(QStringLiteral("Setting"));
    const int defaultColumn = header.indexOf(QStringLiteral("Default"));
    if (keyColumn < 0 || defaultColumn < 0)
        return false;
    // The header, the separator, then the rows up to the first other line.
    for (i += 2; i < lines.size() && lines.at(i).startsWith(QLatin1Char('|')); ++i) {
        const QStringList row = cells(lines.at(i));
        DocumentedRow documented;
        documented.key = firstCodeSpan(row.value(keyColumn));
        const QString cell = row.value(defaultColumn);
        const QString value = firstCodeSpan(cell);
        // A cell counts as parsed when it has a non-empty code span or reads exactly none.
        // Otherwise its raw text is kept so the failure message can quote it.
        documented.parsed = !value.isEmpty() || cell == QLatin1String(NoValue);
        documented.defaultText = value.isEmpty() ? cell : value;
        rows->append(documented);
    }
    // A table with a header but no body rows counts as missing.
    return !rows->isEmpty();
}

} // namespace

// Reads the two README tables once and loads one Controller. It first checks that each required
// key is listed, then that each listed default equals what the Controller holds.
class TestReadmeDefaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void tablesNameEveryPortAndHiddenSetting_data();
    void tablesNameEveryPortAndHiddenSetting();
    void documentedDefaultIsTheProgramsOwn_data();
    void documentedDefaultIsTheProgramsOwn();

private:
    void addRows(const QString &table, const QList<DocumentedRow> &rows);

    ControllerSandbox sandbox;
    std::unique_ptr<Controller> controller;
    // Filled from the two tables in initTestCase; the _data methods turn them into test rows.
    QList<DocumentedRow> ports;
    QList<DocumentedRow> hidden;
};

void TestReadmeDefaults::initTestCase()
{
    // KEL_SOURCE_DIR must be defined by the build as the source root. If the file cannot be
    // opened, the failure message shows its path.
    QFile file(QStringLiteral(KEL_SOURCE_DIR "/README.md"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString readme = QString::fromUtf8(file.readAll());
    QVERIFY2(readTable(readme, QStringLiteral("### Ports"), &ports), "no table under \"### Ports\"");
    QVERIFY2(readTable(readme, QStringLiteral("### Settings without a field"), &hidden),
             "no table under \"### Settings without a field\"");

    // The store is reset before the Controller is built, so loadSettings finds no saved values and
    // falls back to the program's defaults.
    sandbox.reset();
    controller.reset(new Controller);
    // Loading must set it, not leave the initial value standing.
    controller->enablePanicRestore = false;
    controller->loadSettings();
}

void TestReadmeDefaults::cleanupTestCase()
{
    controller.reset();
}

void TestReadmeDefaults::tablesNameEveryPortAndHiddenSetting_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("key");
    // Keys each table must name. Network/RpcPort is required in both tables.
    const char *const portKeys[] = {
        "Network/UdpRcvPort", "Network/TcpRemoteIP", "Network/TcpRemotePort", "Network/ComPort",
        "Network/MeianPort",  "Network/RpcPort",     "Network/ParamsPort",    "SMS/SmsPort",
    };
    // Row names carry the table and the key, so a failure points at the exact entry.
    for (const char *key : portKeys)
        QTest::newRow(qPrintable(QLatin1String("Ports: ") + QLatin1String(key)))
            << QStringLiteral("Ports") << QString::fromLatin1(key);
    const char *const hiddenKeys[] = {
        "Network/RpcPort",           "Network/GroupDeviceKey",   "Network/UdpRcvBufferSize",
        "Network/RpcAdminPassword",  "SMS/SmsServiceAddress",    "Common/LiveJournalMaxRows",
        "Common/LineNum",            "Common/EnablePanicRestore",
    };
    for (const char *key : hiddenKeys)
        QTest::newRow(qPrintable(QLatin1String("Settings without a field: ") + QLatin1String(key)))
            << QStringLiteral("Settings without a field") << QString::fromLatin1(key);
}

void TestReadmeDefaults::tablesNameEveryPortAndHiddenSetting()
{
    QFETCH(QString, table);
    QFETCH(QString, key);
    // Any table name other than Ports selects the rows of the settings-without-a-field table.
    const QList<DocumentedRow> &rows = table == QLatin1String("Ports") ? ports : hidden;
    const bool named = std::any_of(rows.cbegin(), rows.cend(),
                                   [&key](const DocumentedRow &row) { return row.key == key; });
    QVERIFY2(named, qPrintable(QStringLiteral("%1 is missing from the table \"%2\"").arg(key, table)));
}

void TestReadmeDefaults::addRows(const QString &table, const QList<DocumentedRow> &rows)
{
    for (const DocumentedRow &row : rows) {
        // Row names join table and key, so two README rows with the same key would give two test
        // rows of the same name.
        QTest::newRow(qPrintable(table + QLatin1String(": ") + row.key))
            << row.key << row.defaultText << row.parsed;
    }
}

void TestReadmeDefaults::documentedDefaultIsTheProgramsOwn_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("documented");
    QTest::addColumn<bool>("parsed");
    addRows(QStringLiteral("Ports"), ports);
    addRows(QStringLiteral("Settings without a field"), hidden);
}

void TestReadmeDefaults::documentedDefaultIsTheProgramsOwn()
{
    QFETCH(QString, key);
    QFETCH(QString, documented);
    QFETCH(bool, parsed);
    // The checks run in this order so the message names the first thing wrong: no key, then an
    // unreadable default, then a key the map lacks, then a wrong value.
    QVERIFY2(!key.isEmpty(), "a row names no `Group/Key`");
    QVERIFY2(parsed, qPrintable(QStringLiteral("the default of %1 is neither `value` nor %2: %3")
                                    .arg(key, QLatin1String(NoValue), documented)));
    // value() returns an empty std::function for an unknown key, which bool() reports as false.
    const HeldValue held = heldValues().value(key);
    QVERIFY2(bool(held), qPrintable(QStringLiteral("%1 is documented but unknown to this test").arg(key)));
    QCOMPARE(held(*controller), documented);
}

QTEST_MAIN(TestReadmeDefaults)
#include "tst_readmedefaults.moc"
