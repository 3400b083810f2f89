/*
 * Implements a journal table model: it holds records as rows, turns message codes into column
 * texts and colours, and keeps the filter settings behind a mutex. The live filter in
 * acceptMessage checks a code against sorted code sets, one per category bit, using binary search.
 * The archive filter builds an SQL condition from ordered per-category lists. setModeldata
 * replaces all rows and keeps only the newest rowLimit of them. addModelItems first makes room
 * under the row limit, then appends, then drops leading rows older than the day window. Those two
 * removal steps are skipped while the controller reports an export in progress.
 */
#include "baselogmodel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFont>
#include <QMutexLocker>

#include <algorithm>
#include <iterator>

#include "core/controller.h"
#include "core/kelclock.h"

namespace {

// Code sets of the live filter by category, each sorted for binary search.
const int liveAlarm[] = {20, 40, 41, 161, 162, 1130, 1131, 1132, 1133, 1134,
                         3130, 3131, 3132, 3133, 3134};
const int livePanic[] = {19, 21, 27, 28, 54, 155, 163, 164, 167, 168, 214, 215,
                         1100, 1120, 1121, 3100, 3120, 3121};
const int liveFire[] = {32, 52, 53, 153, 154, 165, 166, 172, 1110, 3110};
const int liveGuardMode[] = {7, 9, 11, 13, 14, 15, 16, 17, 18, 39, 55, 156, 174,
                             202, 203, 204, 205, 207, 208, 209, 216, 401, 402, 403,
                             410, 1401, 1407, 1441, 3401, 3407, 3441};
const int liveOperator[] = {205, 209, 601, 602, 603, 604, 605, 606, 607, 608, 609,
                            614, 615, 617, 618, 619, 620, 621, 622, 623, 624, 625};
const int liveEquipment[] = {3, 5, 26, 29, 48, 50, 51, 58, 60, 61, 62, 151, 152,
                             159, 160, 404};
// A code can sit in several categories, as 153 and 154 do in fire and fault, so acceptMessage
// accepts it when any one of its set bits matches.
const int liveFault[] = {56, 57, 153, 154, 157, 158, 1370, 1381, 3370, 3381};
const int livePower[] = {22, 23, 24, 25, 56, 57, 157, 158, 1301, 1302, 3301, 3302};
const int liveLink[] = {33, 36, 43, 44, 45, 46, 58, 159, 184, 407, 408, 411};
const int liveRegistration[] = {181};

// Half-open range [begin, end) over one static code array; a null begin marks a category bit that
// has no live codes.
struct CodeSet
{
    const int *begin;
    const int *end;
};

// N comes from the array type, so the range covers exactly the array's elements; liveRegistration,
// for example, gives a one-element range.
template <size_t N>
CodeSet codeSet(const int (&codes)[N])
{
    return CodeSet{codes, codes + N};
}

// Indexed by category bit; bits without a set have an empty range.
const CodeSet liveSets[11] = {
    codeSet(liveAlarm), codeSet(livePanic), codeSet(liveFire),
    codeSet(liveGuardMode), codeSet(liveOperator), codeSet(liveEquipment),
    codeSet(liveFault), codeSet(livePower), CodeSet{nullptr, nullptr},
    codeSet(liveLink), codeSet(liveRegistration)};

// The archive lists, in the order the condition writes them. They differ
// from the live sets on purpose: commands and indications are not archived
// categories.
const int archiveAlarm[] = {20, 161, 162, 40, 41, 1130, 3130, 1132, 3132, 1134,
                            1131, 1133, 3134, 3133, 3131};
const int archiveFire[] = {32, 52, 53, 153, 172, 154, 165, 166, 1110, 3110};
const int archivePanic[] = {19, 21, 155, 54, 163, 164, 167, 168, 1100, 3100,
                            1120, 3120, 1121, 3121};
const int archiveGuardMode[] = {403, 410, 11, 13, 14, 15, 401, 402, 39, 55, 1441,
                                1407, 1401, 3441, 3407, 3401};
const int archiveFault[] = {153, 154, 157, 158, 57, 56, 1381, 1370};
const int archivePower[] = {22, 23, 24, 25, 157, 158, 56, 57, 1301, 1302, 3301, 3302};
const int archiveLink[] = {411, 408, 407, 184, 43, 44, 45, 46, 159, 58, 33, 36};

// Pairs a category bit with its archive codes; archiveCategoryCodes walks archiveLists in
// declaration order, not in bit order.
struct ArchiveList
{
    int bit;
    CodeSet codes;
};

// Entry order sets code order in the WHERE clause: alarm, fire, panic, guard mode, fault, power,
// link. Operator and equipment have no entry, so their bits add no codes.
const ArchiveList archiveLists[] = {
    {LogFilterAlarm, codeSet(archiveAlarm)},
    {LogFilterFire, codeSet(archiveFire)},
    {LogFilterPanic, codeSet(archivePanic)},
    {LogFilterGuardMode, codeSet(archiveGuardMode)},
    {LogFilterFault, codeSet(archiveFault)},
    {LogFilterPower, codeSet(archivePower)},
    {LogFilterLink, codeSet(archiveLink)},
};

// When the registration bit is set, the archive condition uses this code alone and ignores every
// other bit.
const int registrationCode = 181;

// Indices past the array's size read as clear, so a QBitArray shorter than LogFilterBitCount is
// never indexed out of range.
bool testBit(const QBitArray &bits, int i)
{
    return i < bits.size() && bits.testBit(i);
}

// Bits 0..7 of a byte, bit 0 first: "X" set, "0" clear.
QString bitString(quint8 byte)
{
    // Example: byte 0x05 gives "X0X00000".
    QString s(8, QLatin1Char('0'));
    for (int i = 0; i < 8; ++i) {
        if (byte & (1u << i))
            s[i] = QLatin1Char('X');
    }
    return s;
}

quint8 byteAt(const QByteArray &data, int i)
{
    // QByteArray::at returns a char that may be signed; the cast yields 0..255.
    return quint8(data.at(i));
}

qint8 signedAt(const QByteArray &data, int i)
{
    // Example: byte 0xFF reads as -1.
    return qint8(data.at(i));
}

quint16 le16At(const QByteArray &data, int i)
{
    // Little-endian read of bytes i and i+1; bytes 0x34, 0x12 give 0x1234. Callers check the size
    // first.
    return quint16(byteAt(data, i) | (byteAt(data, i + 1) << 8));
}

QString hex16(quint16 value)
{
    // Example: 0x1a2b gives "1A2B".
    return QString::asprintf("%04x", value).toUpper();
}

// Codes whose single data byte is a zone number; dataText shows it as "Зона n".
bool isZoneCode(int code)
{
    switch (code) {
    case 1100: case 1110: case 1120: case 1130: case 1131: case 1132: case 1133:
    case 1134: case 1137: case 1370: case 1381: case 1570: case 3100: case 3110:
    case 3120: case 3130: case 3131: case 3132: case 3133: case 3134: case 3137:
    case 3370: case 3381: case 3570:
        return true;
    default:
        return false;
    }
}

// Codes whose single data byte is a subscriber number; dataText shows it as "Абон. n".
bool isUserCode(int code)
{
    switch (code) {
    case 1121: case 1401: case 1406: case 1407: case 1441: case 3121: case 3401:
    case 3407: case 3441:
        return true;
    default:
        return false;
    }
}

} // namespace

// resetFilters does not touch days or maxRows, so days is set here and maxRows keeps its
// initializer, 0 (no bound).
BaseLogModel::BaseLogModel(Controller *controller, QObject *parent)
    : QAbstractTableModel(parent)
    , controller(controller)
{
    days = 1;
    resetFilters();
}

BaseLogModel::~BaseLogModel() = default;

int BaseLogModel::rowCount(const QModelIndex &) const
{
    return rows.size();
}

int BaseLogModel::columnCount(const QModelIndex &) const
{
    return ColumnCount;
}

QVariant BaseLogModel::data(const QModelIndex &index, int role) const
{
    // An index outside rows gives an empty QVariant for every role.
    if (!index.isValid() || index.row() < 0 || index.row() >= rows.size())
        return QVariant();
    const KelLogMessage &record = rows.at(index.row());

    switch (role) {
    case Qt::TextAlignmentRole:
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
        return messageColor(record.message);
    case Qt::FontRole: {
        QFont font(QStringLiteral("Sans serif"), 9, QFont::Bold);
        font.setItalic(false);
        return font;
    }
    case Qt::DisplayRole:
        switch (index.column()) {
        case ColumnCard:
            // ColumnId has no case and stays blank.
            return uint(record.card);
        case ColumnUoo:
            return uint(record.uoo);
        case ColumnTime:
            // The stored time is seconds since the Unix epoch, formatted in local time.
            return QDateTime::fromSecsSinceEpoch(qint64(record.time))
                .toString(QStringLiteral("yyyy.MM.dd hh:mm:ss"));
        case ColumnMessage:
            // Code 0 yields an invalid QVariant rather than the empty string messageText would
            // give.
            if (record.message == 0)
                return QVariant();
            return messageText(record.message);
        case ColumnData:
            return dataText(record);
        case ColumnRemark:
            return record.remark;
        default:
            return QVariant();
        }
    // Raw values rather than text; the time column yields the record id, not the timestamp, and
    // the data and remark columns give nothing.
    case ValueRole:
        switch (index.column()) {
        case ColumnCard:
            return uint(record.card);
        case ColumnUoo:
            return uint(record.uoo);
        case ColumnTime:
            return record.id;
        case ColumnMessage:
            return uint(record.message);
        default:
            return QVariant();
        }
    default:
        return QVariant();
    }
}

QVariant BaseLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display headers have text; vertical headers fall back to the view's default.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case ColumnCard:
        return tr("Объект");
    case ColumnUoo:
        return tr("УОО");
    case ColumnTime:
        return tr("Время");
    case ColumnMessage:
        return tr("Сообщение");
    case ColumnData:
        return tr("Данные");
    case ColumnRemark:
        return tr("Примечание");
    default:
        return QVariant();
    }
}

quint16 BaseLogModel::messageAt(int row) const
{
    // Out of range gives 0, the same value as a record without a message.
    if (row < 0 || row >= rows.size())
        return 0;
    return rows.at(row).message;
}

QString BaseLogModel::messageText(int code) const
{
    if (code == 0)
        return QString();
    // Codes missing from the dictionary show as the unknown text with the number, e.g.
    // "Неизвестное извещение (999)".
    if (logMess.contains(code))
        return logMess.text(code);
    return tr("Неизвестное извещение (%1)").arg(code);
}

QString BaseLogModel::dataText(const KelLogMessage &record) const
{
    const QByteArray &data = record.mesdata;
    const int size = data.size();
    const int code = record.message;

    switch (code) {
    // Bytes printed from the last to the first; data 01 02 03 gives "030201".
    case 11: case 13: case 182: case 185: case 216: case 403: case 410: {
        // Keys are stored lowest byte first and read most significant first.
        QString s;
        s.reserve(size * 2);
        for (int i = size - 1; i >= 0; --i)
            s += QString::asprintf("%02X", byteAt(data, i));
        return s;
    }
    // One bit string per byte; bytes 0x01, 0x80 give "X0000000 0000000X".
    case 18: case 20: case 32: case 52: case 53: case 54: case 153: case 154: case 155: {
        QStringList parts;
        for (int i = 0; i < size; ++i)
            parts << bitString(byteAt(data, i));
        return parts.join(QLatin1Char(' '));
    }
    // Three signed bytes joined by dots; any other size gives an empty cell.
    case 26:
        if (size != 3)
            return QString();
        return QStringLiteral("%1.%2.%3")
            .arg(int(signedAt(data, 0))).arg(int(signedAt(data, 1))).arg(int(signedAt(data, 2)));
    case 29:
        if (size != 3)
            return QString();
        // Bits 0..6 of byte 0, then bytes 1..2 as little-endian hex; 0x7F 0x34 0x12 gives "XXXXXXX
        // 1234".
        return bitString(byteAt(data, 0)).left(7) + QLatin1Char(' ') + hex16(le16At(data, 1));
    case 58: case 159:
        if (size != 2)
            return QString();
        // Little-endian count from two bytes; bytes 0x10, 0x00 give "Кол-во: 16".
        return tr("Кол-во: %1").arg(uint(le16At(data, 0)));
    case 160:
        return wirelessStateText(data);
    case 161: case 162: case 163: case 164: case 165: case 166: case 167: case 168: case 172:
        if (size < 1)
            return QString();
        // Only the first byte is used, read as signed; extra bytes are ignored.
        return QString::number(int(signedAt(data, 0)));
    case 169:
        if (size < 1)
            return QString();
        return tr("%1 сек").arg(int(signedAt(data, 0)));
    case 171:
        if (size < 1)
            return QString();
        return bitString(byteAt(data, 0));
    case 181:
        return record.remark;
    case 184:
        // Any size other than 1 shows "0%".
        return QStringLiteral("%1%").arg(size == 1 ? int(signedAt(data, 0)) : 0);
    case 409:
        // Shows the code itself, not the data bytes.
        return QString::number(code);
    case 415:
        if (size != 4)
            return QString();
        // Old and new 16-bit values, each little-endian, printed as four hex digits.
        return tr("Был %1, стал %2").arg(hex16(le16At(data, 0)), hex16(le16At(data, 2)));
    default:
        break;
    }
    // Zone and user codes not handled above need exactly one data byte; other sizes show nothing.
    if (isZoneCode(code))
        return size == 1 ? tr("Зона %1").arg(int(signedAt(data, 0))) : QString();
    if (isUserCode(code))
        return size == 1 ? tr("Абон. %1").arg(int(signedAt(data, 0))) : QString();
    return QString();
}

QColor BaseLogModel::messageColor(int code)
{
    // Listed codes take precedence; unlisted codes are coloured by the range checks below.
    switch (code) {
    case 18: case 19: case 20: case 21: case 32: case 36: case 40: case 41: case 50:
    case 52: case 54: case 60: case 151: case 155: case 161: case 163: case 165:
    case 167: case 172: case 401: case 402: case 1100: case 1110: case 1120: case 1121:
    case 1130: case 1131: case 1132: case 1133: case 1134: case 1137:
        return QColor(Qt::red);
    case 181:
        return QColor(0, 0, 70);
    case 23: case 25: case 53: case 154: case 1406: case 3100: case 3110: case 3120:
    case 3130: case 3301: case 3302:
        return QColor(0, 60, 0);
    case 22: case 24: case 57: case 158: case 1301: case 1302:
        return QColor(Qt::darkRed);
    case 11: case 13: case 14: case 15: case 1401: case 1407: case 1441: case 3401:
    case 3407: case 3441:
        return QColor(Qt::darkBlue);
    default:
        break;
    }
    // Ranges are tested from the highest down: 602 gives dark cyan, 405 dark red, 250 dark blue,
    // and an unlisted 150 gray.
    if (code >= 1000)
        return QColor(40, 40, 40);
    if (code >= 601)
        return QColor(Qt::darkCyan);
    if (code >= 401)
        return QColor(Qt::darkRed);
    if (code >= 201)
        return QColor(Qt::darkBlue);
    return QColor(40, 40, 40);
}

QString BaseLogModel::wirelessStateText(const QByteArray &data)
{
    // Missing bytes read as 0, which gives the restore text.
    const quint8 device = data.size() > 0 ? quint8(data.at(0)) : 0;
    const quint8 flags = data.size() > 1 ? quint8(data.at(1)) : 0;

    // Bit 1 carries no state of its own.
    if ((flags & 0xFD) == 0) {
        // Example: flags 0x02 on device 3 gives "Восстановление устройства 3".
        if (device == 0)
            return tr("Восстановление устройства РПУ");
        return tr("Восстановление устройства %1").arg(uint(device));
    }

    QString text = device == 0 ? tr("РПУ: ") : tr("Устр. %1: ").arg(uint(device));
    if (flags & 0x01)
        text += tr("Наруш. шлейфа; ");
    // For device 0 with bit 2 set this is interference; otherwise both bits print as 0/1, so flags
    // 0x08 on device 5 gives "Неисп. 0 1; ". Every text appended ends in "; ".
    if (flags & 0x0C) {
        if (device == 0 && (flags & 0x04))
            text += tr("Помехи; ");
        else
            text += tr("Неисп. %1 %2; ").arg((flags >> 2) & 1).arg((flags >> 3) & 1);
    }
    if (flags & 0x10)
        text += tr("Резер. батарея; ");
    if (flags & 0x20)
        text += tr("Осн. питание/батарея; ");
    if (flags & 0x40)
        text += tr("Саботаж; ");
    if (flags & 0x80)
        text += tr("Нет связи; ");
    return text;
}

void BaseLogModel::resetFilters()
{
    QMutexLocker locker(&filterLock);
    // -1 disables the card and place filters; all bits clear means no category filter.
    objectFilter = -1;
    placeFilter = -1;
    // All LogFilterBitCount bits start clear.
    bits = QBitArray(LogFilterBitCount);
}

void BaseLogModel::setCardFilter(int card)
{
    QMutexLocker locker(&filterLock);
    objectFilter = card;
}

void BaseLogModel::setUooFilter(int place)
{
    QMutexLocker locker(&filterLock);
    placeFilter = place;
}

void BaseLogModel::setFilterBits(const QBitArray &newBits)
{
    QMutexLocker locker(&filterLock);
    // The new array may differ in size from LogFilterBitCount; readers bound their index by size.
    bits = newBits;
}

int BaseLogModel::cardFilter() const
{
    QMutexLocker locker(&filterLock);
    return objectFilter;
}

int BaseLogModel::uooFilter() const
{
    QMutexLocker locker(&filterLock);
    return placeFilter;
}

QBitArray BaseLogModel::filterBits() const
{
    QMutexLocker locker(&filterLock);
    return bits;
}

bool BaseLogModel::hasFilterBits() const
{
    QMutexLocker locker(&filterLock);
    return bits.count(true) > 0;
}

bool BaseLogModel::hidesRegistrations() const
{
    QMutexLocker locker(&filterLock);
    // Registrations count as hidden whenever bit 10 is clear or absent.
    return !testBit(bits, LogFilterRegistration);
}

quint32 BaseLogModel::timeLimit() const
{
    int width;
    {
        QMutexLocker locker(&filterLock);
        // days is copied under the lock; the arithmetic runs after the lock is released. With days
        // = 1 the limit is now minus 86400.
        width = days;
    }
    return quint32(kelUnixTime() - quint32(width) * 86400u);
}

bool BaseLogModel::acceptMessage(quint32 card, int uoo, int code) const
{
    QMutexLocker locker(&filterLock);
    // card is compared as unsigned against the stored filter; -1 means no card filter.
    if (objectFilter != -1 && card != quint32(objectFilter))
        return false;
    if (placeFilter != -1 && uoo != placeFilter)
        return false;

    bool anySet = false;
    // A set bit past liveSets, or bit 8 with its null set, still makes anySet true but matches
    // nothing, so a filter holding only such bits rejects every code.
    const int limit = qMin(bits.size(), int(std::size(liveSets)));
    for (int i = 0; i < bits.size(); ++i) {
        if (!bits.testBit(i))
            continue;
        anySet = true;
        if (i >= limit)
            continue;
        const CodeSet &set = liveSets[i];
        if (set.begin && std::binary_search(set.begin, set.end, code))
            return true;
    }
    // With no category bit set, any record that passes the card and place filters is accepted.
    // With Alarm and Fire set, code 153 is found in the fire set and accepted.
    return !anySet;
}

QVector<int> BaseLogModel::archiveCategoryCodes(const QBitArray &bits)
{
    if (testBit(bits, LogFilterRegistration))
        return QVector<int>{registrationCode};
    QVector<int> codes;
    // A code in two selected categories is appended twice; 153 appears for both fire and fault.
    for (const ArchiveList &list : archiveLists) {
        if (testBit(bits, list.bit)) {
            for (const int *code = list.codes.begin; code != list.codes.end; ++code)
                codes.append(*code);
        }
    }
    return codes;
}

QString BaseLogModel::filterWhereClause(const QBitArray &bits)
{
    if (testBit(bits, LogFilterRegistration))
        return QStringLiteral("WHERE message=%1").arg(registrationCode);
    const QVector<int> codes = archiveCategoryCodes(bits);
    // An empty list gives no condition at all, which also happens when only operator or equipment
    // bits are set.
    if (codes.isEmpty())
        return QString();
    QStringList parts;
    parts.reserve(codes.size());
    for (int code : codes)
        parts << QString::number(code);
    // Example: fire alone gives "WHERE message IN (32,52,53,153,172,154,165,166,1110,3110)".
    return QStringLiteral("WHERE message IN (%1)").arg(parts.join(QLatin1Char(',')));
}

void BaseLogModel::setModeldata(QList<KelLogMessage> records)
{
    // Drops from the front, so only the last `limit` records remain; with limit 100 and 150
    // records, the first 50 go. The export check does not apply here.
    const int limit = rowLimit();
    if (limit > 0 && records.size() > limit)
        records.erase(records.begin(), records.begin() + (records.size() - limit));
    // A full reset; unlike addModelItems, no time-window trim follows.
    beginResetModel();
    rows = std::move(records);
    endResetModel();
}

void BaseLogModel::addModelItem(KelLogMessage record)
{
    addModelItems(QList<KelLogMessage>{record});
}

void BaseLogModel::addModelItems(QList<KelLogMessage> records)
{
    if (records.isEmpty())
        return;
    // Room is made before the insert, so the model never holds more than the limit, even briefly.
    makeRoomFor(&records);
    const int first = rows.size();
    // New rows occupy positions first..first+n-1, after the existing rows.
    beginInsertRows(QModelIndex(), first, first + records.size() - 1);
    rows.append(records);
    endInsertRows();
    // The time-window trim runs after the rows are appended.
    trimOldRows();
}

void BaseLogModel::setTimeLimit(int newDays)
{
    QMutexLocker locker(&filterLock);
    days = newDays;
}

void BaseLogModel::setRowLimit(int limit)
{
    QMutexLocker locker(&filterLock);
    // Negative limits become 0, which means no bound.
    maxRows = qMax(0, limit);
}

int BaseLogModel::rowLimit() const
{
    QMutexLocker locker(&filterLock);
    return maxRows;
}

void BaseLogModel::makeRoomFor(QList<KelLogMessage> *records)
{
    // Memory must not grow with the day's traffic: past the bound the
    // oldest rows leave the view (before the new ones come, so a view never
    // sees more); the journal keeps them.
    const int limit = rowLimit();
    // Skipped with no bound, or while an export reads rows by position.
    if (limit <= 0 || (controller && controller->exportInProgress))
        return;
    if (records->size() > limit)
        records->erase(records->begin(), records->begin() + (records->size() - limit));
    // Example: limit 100, 95 rows and 10 new records gives excess 5, so rows 0..4 are removed
    // before the insert.
    const int excess = qMin(rows.size(), rows.size() + records->size() - limit);
    if (excess <= 0)
        return;
    beginRemoveRows(QModelIndex(), 0, excess - 1);
    rows.erase(rows.begin(), rows.begin() + excess);
    endRemoveRows();
}

void BaseLogModel::trimOldRows()
{
    // An export reads the rows by position; they must not move under it.
    if (rows.size() <= 1 || (controller && controller->exportInProgress))
        return;
    const quint32 limit = timeLimit();
    if (rows.first().time >= limit)
        return;
    // Only a leading run goes; an old row behind a newer one waits its turn.
    int k = 1;
    // k starts at 1 because row 0 is already known to be old. Times [old, old, new, old] give k =
    // 2, so rows 0..1 go.
    while (k < rows.size() && rows.at(k).time < limit)
        ++k;
    beginRemoveRows(QModelIndex(), 0, k - 1);
    rows.erase(rows.begin(), rows.begin() + k);
    endRemoveRows();
}
