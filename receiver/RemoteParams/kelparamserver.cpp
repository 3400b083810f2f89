/*
 * Keeps one record per device code for the parameter images exchanged with devices over UDP, and
 * mirrors the stored fields of those records in an SQLite file. Datagrams are handled in batches.
 * beginBatch opens a transaction, handleDatagram parses, checks the sender, keeps an undo copy and
 * dispatches to one handler, and endBatch writes the dirty rows. Replies are queued and sent only
 * after that write, and if it fails they are dropped and undoBatch restores the records. Uploads
 * gather chunks under a shared byte budget, and downloads send one chunk per acknowledgement. The
 * refile sets order evictable records by when they were last seen, for makeRoom.
 */
#include "kelparamserver.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUdpSocket>

#include <algorithm>
#include <limits>

#include "core/appdirpath.h"
#include "core/controller.h"
#include "core/kelclock.h"
#include "core/kelutils.h"

using namespace ParamProtocol;

namespace {

// Fixed connection name: the destructor removes it, so the next server can add it again, as the
// fuzzer does once per input.
const char *const ConnectionName = "kel_params";
const char *const DatabaseFileName = "params_upd.db";

// This and CreateDesc are run by checkDataConsistency only for tables that are missing.
const char *const CreateLog =
    "CREATE TABLE log (id INTEGER PRIMARY KEY, message INTEGER, uoo INTEGER, time INTEGER, "
    "remark INTEGER)";
const char *const CreateDesc =
    "CREATE TABLE desc (uoo INTEGER PRIMARY KEY, state INTEGER, writeLeft INTEGER, "
    "leftToSend INTEGER, device INTEGER, pversion INTEGER, uootime INTEGER, uootimetemp "
    "INTEGER,localtime INTEGER, uooparams INTEGER, localparams INTEGER)";

// DescColumns and DescValues must list the fields in the same order: loadFromDb reads the columns
// by index 0..10 in this order, and bindRecord binds by these names.
const char *const DescColumns =
    "uoo, state, writeLeft, leftToSend, device, pversion, uootime, uootimetemp, localtime, "
    "uooparams, localparams";
const char *const DescValues =
    ":uoo, :state, :writeLeft, :leftToSend, :device, :pversion, :uootime, :uootimetemp, "
    ":localtime, :uooparams, :localparams";

// Lines about refused device codes: at most one a minute.
const qint64 RefusedWarningMs = 60 * 1000;

// Action codes of table log.
enum ParamAction {
    ActionUploaded = 1,
    ActionDownloadStarted = 2,
    ActionDownloadFinished = 3,
    ActionDownloadConfirmed = 4,
    ActionDownloadFailed = 5,
};

// Built from whole seconds of the installed clock, so logged and stored times have no fraction of
// a second.
QDateTime now() { return QDateTime::fromSecsSinceEpoch(qint64(kelUnixTime())); }

// The columns are declared INTEGER, so SQLite would turn a text that looks
// like a number into one ("1.10" into 1.1): texts go in as UTF-8 blobs.
QVariant textValue(const QString &text) { return QVariant(text.toUtf8()); }

// Blobs are decoded as UTF-8, the form textValue writes; a value stored in any other type is read
// with toString.
QString textFromValue(const QVariant &v)
{
    if (v.type() == QVariant::ByteArray)
        return QString::fromUtf8(v.toByteArray());
    return v.toString();
}

// An invalid time is bound as a null DateTime, so the column holds NULL, which timeFromValue turns
// back into an invalid QDateTime.
QVariant timeValue(const QDateTime &t)
{
    return t.isValid() ? QVariant(t) : QVariant(QVariant::DateTime);
}

// A stored value not in ISO form with milliseconds also comes back invalid.
QDateTime timeFromValue(const QVariant &v)
{
    if (v.isNull())
        return QDateTime();
    return QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
}

// CRC-16 of the chunk's data bytes only, compared with the dataCrc the device put in the chunk.
bool dataCrcRight(const ParamChunk &chunk)
{
    return Kel::crc16(reinterpret_cast<const uchar *>(chunk.data.constData()), chunk.data.size())
        == chunk.dataCrc;
}

// Only the columns of table desc are compared. Changes to flags, lastSeen, lastSeenMs or
// uploadBuffer alone therefore leave a record clean.
bool sameStoredFields(const UooRParamsDesc &a, const UooRParamsDesc &b)
{
    return a.uoo == b.uoo && a.state == b.state && a.writeLeft == b.writeLeft
        && a.leftToSend == b.leftToSend && a.device == b.device && a.pversion == b.pversion
        && a.uootime == b.uootime && a.uootimetemp == b.uootimetemp
        && a.localtime == b.localtime && a.uooparams == b.uooparams
        && a.localparams == b.localparams;
}

} // namespace

// The database is opened and the records are loaded at once. The timer is connected here, but only
// start() runs it.
KelParamServer::KelParamServer(QObject *parent)
    : QObject(parent)
    , m_controller(Controller::instance())
{
    openDatabase();
    connect(&m_timer, &QTimer::timeout, this, &KelParamServer::checkOnlineTimeouts);
}

// saveToDb rewrites the whole table on the way out. m_db is reset before removeDatabase so that no
// handle still refers to the connection being removed.
KelParamServer::~KelParamServer()
{
    qDebug() << "Остановка сервера параметров...";
    if (m_db.isOpen()) {
        saveToDb();
        m_db.close();
    }
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QLatin1String(ConnectionName));
}

// Static, so a caller can name or delete the file before any server exists. The Controller's
// dataDir is used, or appDirPath when there is no Controller.
QString KelParamServer::databaseFile()
{
    const Controller *c = Controller::instance();
    const QString dir = c ? c->dataDir : appDirPath;
    return dir + QLatin1Char('/') + QLatin1String(DatabaseFileName);
}

// --- database ---------------------------------------------------------------

void KelParamServer::openDatabase()
{
    // Opening failure leaves m_db closed: the server then keeps its records only in memory, and
    // saveDirty reports false.
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(ConnectionName));
    m_db.setDatabaseName(databaseFile());
    if (!m_db.open()) {
        qCritical() << "ERROR: Ошибка открытия файла БД параметров";
        return;
    }
    QSqlQuery pragma(m_db);
    QString mode = QStringLiteral("DEFAULT");
    if (pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL;")) && pragma.next())
        mode = pragma.value(0).toString();
    qDebug().noquote() << "Режим журналирования БД параметров выставлен в " << mode;
    // Records are loaded even after a failed check; loadFromDb then logs its own read error if
    // desc is missing.
    if (!checkDataConsistency())
        qCritical() << "ERROR: Ошибка проверки целостности файлов БД параметров. Требуется ручное восстановление.";
    loadFromDb();
}

// Only the presence of each table is checked, not its columns. The first CREATE that fails ends
// the check.
bool KelParamServer::checkDataConsistency()
{
    const QStringList existing = m_db.tables();
    const QList<QPair<QString, QString>> required = {
        {QStringLiteral("log"), QLatin1String(CreateLog)},
        {QStringLiteral("desc"), QLatin1String(CreateDesc)},
    };
    for (const auto &table : required) {
        if (existing.contains(table.first))
            continue;
        qDebug().noquote() << "Создание таблицы параметров " << table.first;
        QSqlQuery q(m_db);
        if (!q.exec(table.second)) {
            qDebug().noquote() << "ERROR: " << q.lastError().text();
            return false;
        }
    }
    return true;
}

void KelParamServer::loadFromDb()
{
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT %1 FROM desc").arg(QLatin1String(DescColumns)))) {
        qCritical().noquote() << "Ошибка чтения из БД параметров: " << q.lastError().text();
        return;
    }
    while (q.next()) {
        UooRParamsDesc d;
        // Codes are stored as signed 32-bit by bindRecord and read back through 64 bits and a
        // cast: a stored -1 becomes 4294967295 again.
        d.uoo = quint32(q.value(0).toLongLong());
        d.state = q.value(1).toInt();
        d.writeLeft = q.value(2).toInt();
        d.leftToSend = q.value(3).toInt();
        d.device = textFromValue(q.value(4));
        d.pversion = textFromValue(q.value(5));
        d.uootime = timeFromValue(q.value(6));
        d.uootimetemp = timeFromValue(q.value(7));
        d.localtime = timeFromValue(q.value(8));
        d.uooparams = q.value(9).toByteArray();
        d.localparams = q.value(10).toByteArray();
        // lastSeenMs is not a column, so a loaded record is filed with the default its struct
        // gives. A repeated uoo replaces the earlier row's record.
        m_records.insert(d.uoo, d);
        refile(d.uoo);
    }
}

namespace {

void bindRecord(QSqlQuery &q, quint32 uoo, const UooRParamsDesc &d)
{
    // Bound as qint32, so codes above 2147483647 are stored as negative numbers.
    q.bindValue(QStringLiteral(":uoo"), qint32(uoo));
    q.bindValue(QStringLiteral(":state"), d.state);
    q.bindValue(QStringLiteral(":writeLeft"), d.writeLeft);
    q.bindValue(QStringLiteral(":leftToSend"), d.leftToSend);
    q.bindValue(QStringLiteral(":device"), textValue(d.device));
    q.bindValue(QStringLiteral(":pversion"), textValue(d.pversion));
    q.bindValue(QStringLiteral(":uootime"), timeValue(d.uootime));
    q.bindValue(QStringLiteral(":uootimetemp"), timeValue(d.uootimetemp));
    q.bindValue(QStringLiteral(":localtime"), timeValue(d.localtime));
    q.bindValue(QStringLiteral(":uooparams"), d.uooparams);
    q.bindValue(QStringLiteral(":localparams"), d.localparams);
}

} // namespace

// Rewrites the table from scratch inside one transaction: every row is deleted and each non-spare
// record is inserted. A failed insert rolls back, so the old rows survive.
void KelParamServer::saveToDb()
{
    m_db.transaction();
    QSqlQuery q(m_db);
    q.exec(QStringLiteral("DELETE FROM desc"));
    if (!q.prepare(QStringLiteral("INSERT INTO desc (%1) VALUES (%2)")
                       .arg(QLatin1String(DescColumns), QLatin1String(DescValues))))
        qCritical().noquote() << "Ошибка сохранения таблицы параметров: " << q.lastError().text();
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        if (isSpare(it.value()))
            continue;
        bindRecord(q, it.key(), it.value());
        if (!q.exec()) {
            qCritical().noquote() << "Ошибка записи в БД параметров: " << q.lastError().text();
            m_db.rollback();
            return;
        }
    }
    m_db.commit();
    m_dirty.clear();
}

// Writes the records changed since the last write, in one transaction, so
// that an abnormal end loses nothing already answered.
bool KelParamServer::saveDirty()
{
    if (!m_db.isOpen())
        return false;
    if (m_dirty.isEmpty())
        return true;
    m_db.transaction();
    if (!writeDirty() || !m_db.commit()) {
        m_db.rollback();
        return false;
    }
    m_dirty.clear();
    return true;
}

// Leaves the transaction to the caller. On the first failing statement it returns false, and the
// statements already run stay in the open transaction for the caller to roll back.
bool KelParamServer::writeDirty()
{
    if (m_dirty.isEmpty())
        return true;
    QList<quint32> codes = m_dirty.values();
    // Sorted, so the rows are written in the same order for the same set of codes.
    std::sort(codes.begin(), codes.end());
    QSqlQuery q(m_db);
    if (!q.prepare(QStringLiteral("INSERT OR REPLACE INTO desc (%1) VALUES (%2)")
                       .arg(QLatin1String(DescColumns), QLatin1String(DescValues)))) {
        qCritical().noquote() << "Ошибка сохранения таблицы параметров: " << q.lastError().text();
        return false;
    }
    QSqlQuery remove(m_db);
    if (!remove.prepare(QStringLiteral("DELETE FROM desc WHERE uoo = ?"))) {
        qCritical().noquote() << "Ошибка сохранения таблицы параметров: " << remove.lastError().text();
        return false;
    }
    for (quint32 code : codes) {
        const auto it = m_records.constFind(code);
        // A code whose record is gone (evicted or forgotten) or is spare loses its row. Any other
        // record is inserted or replaced whole.
        QSqlQuery &statement = it == m_records.cend() || isSpare(*it) ? remove : q;
        if (&statement == &remove)
            remove.bindValue(0, qint32(code));
        else
            bindRecord(q, code, *it);
        if (!statement.exec()) {
            qCritical().noquote() << "Ошибка записи в БД параметров: " << statement.lastError().text();
            return false;
        }
    }
    return true;
}

// A failed log insert only warns and does not fail the batch. Within a batch the row joins the
// open transaction, so a rollback removes it too.
void KelParamServer::logParamAction(quint32 uoo, int message, const QString &remark)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("INSERT INTO log (message, uoo, time, remark) VALUES "
                             "(:message, :uoo, :time, :remark)"));
    q.bindValue(QStringLiteral(":message"), message);
    q.bindValue(QStringLiteral(":uoo"), qint32(uoo));
    q.bindValue(QStringLiteral(":time"), now());
    // Bound as text: a null string would be stored as NULL.
    q.bindValue(QStringLiteral(":remark"), remark.isNull() ? QStringLiteral("") : remark);
    if (!q.exec())
        qWarning().noquote() << "SQL error in logParamAction: " << q.lastError().text();
}

// --- lifecycle --------------------------------------------------------------

void KelParamServer::start()
{
    // Without a Controller the port is 0, so the system picks one; localPort reports it. A failed
    // bind is logged and the timer is started anyway.
    m_socket = new QUdpSocket(this);
    connect(m_socket, &QUdpSocket::readyRead, this, &KelParamServer::updReadyRead);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &KelParamServer::updSocketError);
    const quint16 port = m_controller ? m_controller->paramsPort : 0;
    if (m_socket->bind(QHostAddress::Any, port))
        qDebug().noquote() << QStringLiteral("Сервер параметров запущен на порту %1").arg(m_socket->localPort());
    else
        qCritical().noquote() << QStringLiteral("Ошибка запуска сервера параметров на порту %1: %2")
                                     .arg(port)
                                     .arg(m_socket->errorString());
    m_timer.start(CheckIntervalMs);
}

void KelParamServer::stop()
{
    if (m_socket) {
        m_socket->close();
        // After stop, m_socket is null, so sendReplies discards whatever is queued.
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_timer.stop();
}

quint16 KelParamServer::localPort() const
{
    // Reports 0 unless the socket is bound.
    return m_socket && m_socket->state() == QAbstractSocket::BoundState ? m_socket->localPort() : 0;
}

void KelParamServer::updSocketError(QAbstractSocket::SocketError error)
{
    qDebug().noquote() << QStringLiteral("[KelParamServer] Ошибка сокета: %1").arg(int(error));
}

void KelParamServer::updReadyRead()
{
    if (!m_socket || !m_socket->isValid())
        return;
    // All datagrams pending now share one batch: one transaction, and the replies go only after
    // its commit.
    beginBatch();
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const qint64 size = m_socket->pendingDatagramSize();
        QByteArray datagram(int(qMax<qint64>(size, 0)), '\0');
        QHostAddress sender;
        quint16 port = 0;
        const qint64 got = m_socket->readDatagram(datagram.data(), datagram.size(), &sender, &port);
        // A failed read ends the loop. The batch is still closed, so what was handled is written
        // and answered.
        if (got < 0)
            break;
        datagram.resize(int(got));
        handleDatagram(datagram, sender, port);
    }
    endBatch();
}

void KelParamServer::beginBatch()
{
    // One transaction for the batch: its log rows and changed records.
    m_inBatch = true;
    // False when the database is closed or refuses the transaction. endBatch then writes through
    // saveDirty with its own transaction.
    m_batchInTransaction = m_db.isOpen() && m_db.transaction();
}

// Three ways to store: no database, so the dirty set is simply dropped; no batch transaction, so
// saveDirty; otherwise the dirty rows go into the open transaction and it is committed.
void KelParamServer::endBatch()
{
    m_inBatch = false;
    bool saved = true;
    if (!m_db.isOpen()) {
        // Without a database the exchanges go on with the table in memory.
        m_dirty.clear();
    } else if (!m_batchInTransaction) {
        saved = saveDirty();
    } else if (!writeDirty() || !m_db.commit()) {
        m_db.rollback();
        saved = false;
    } else {
        m_dirty.clear();
    }
    if (!saved) {
        // A device is told only what is stored: it hears nothing and repeats.
        qWarning().noquote() << QStringLiteral("[PARAM_SERV] Изменения не записаны в БД параметров, ответы УОО не отправлены (%1): %2")
                                    .arg(m_replies.size())
                                    .arg(m_db.lastError().text());
        m_replies.clear();
        undoBatch();
    }
    // Undo copies only serve the batch that made them; the next batch starts with none.
    m_batchBefore.clear();
    sendReplies();
}

// Only the first copy per code in a batch is kept, so undo restores the state from before the
// batch. std::nullopt marks a code that had no record. Outside a batch nothing is kept.
void KelParamServer::keepForUndo(quint32 uoo)
{
    if (!m_inBatch || m_batchBefore.contains(uoo))
        return;
    const auto it = m_records.constFind(uoo);
    m_batchBefore.insert(uoo, it == m_records.cend() ? std::nullopt
                                                     : std::optional<UooRParamsDesc>(*it));
}

void KelParamServer::undoBatch()
{
    for (auto it = m_batchBefore.cbegin(); it != m_batchBefore.cend(); ++it) {
        const quint32 uoo = it.key();
        // A record that did not exist before the batch is removed again.
        if (!it.value()) {
            if (m_records.contains(uoo)) {
                forget(uoo);
                emit uooRpamsUpdated(uoo); // workstations may have heard of it
            }
            continue;
        }
        const bool existed = m_records.contains(uoo);
        UooRParamsDesc &rec = m_records[uoo];
        const bool changed = !existed || !sameStoredFields(rec, *it.value());
        // Keeps m_uploadBytes in step with the restored buffer: restoring a 100-byte buffer over a
        // 300-byte one takes 200 off.
        m_uploadBytes += qint64(it.value()->uploadBuffer.size()) - rec.uploadBuffer.size();
        rec = *it.value();
        // The stall timer follows the buffer: a restored partial upload counts as active from now
        // on.
        if (rec.uploadBuffer.isEmpty())
            m_uploadChunkAt.remove(uoo);
        else if (!m_uploadChunkAt.contains(uoo))
            m_uploadChunkAt.insert(uoo, KelClock::current()->monotonicMs());
        refile(uoo);
        // Only restored stored fields or a re-created record are signalled; a change of flags or
        // times alone is not.
        if (changed)
            emit uooRpamsUpdated(uoo);
    }
}

// Replies leave only after the changes they answer are written, so a device
// never hears of a step the station would forget in a crash.
void KelParamServer::sendReplies()
{
    // clear leaves the member empty whatever state the move left it in.
    const QList<Reply> replies = std::move(m_replies);
    m_replies.clear();
    if (!m_socket)
        return;
    // With no socket, as before start() or after stop(), the replies are discarded.
    for (const Reply &r : replies)
        m_socket->writeDatagram(r.datagram, r.address, r.port);
}

// --- datagrams --------------------------------------------------------------

void KelParamServer::handleParamRequest(const QByteArray &datagram, const QHostAddress &sender,
                                        quint16 port)
{
    // A call made inside a running batch joins it. Otherwise the datagram gets a batch of its own,
    // so it is written before it is answered.
    if (m_inBatch) {
        handleDatagram(datagram, sender, port);
        return;
    }
    beginBatch();
    handleDatagram(datagram, sender, port);
    endBatch();
}

void KelParamServer::handleDatagram(const QByteArray &datagram, const QHostAddress &sender,
                                    quint16 port)
{
    ParamPacketHeader header;
    // The same Invalid line is logged for a bad header and for an unreadable sync payload.
    if (parseHeader(datagram, &header) != ParseResult::Ok) {
        qDebug() << "[PARAM_SRV] Invalid UDP pack received";
        return;
    }
    // The payload CRC is not checked: devices are not held to it. Chunks
    // carry a CRC of their data of their own, which is.
    const QByteArray payload = datagram.mid(HeaderSize);

    // Sync requests name their device in the payload, the rest in the header.
    quint32 code = header.uoo;
    ParamSyncInfo sync;
    switch (header.message) {
    case PAR_PROTO_SYNC_REQUEST:
        if (!parseSyncInfo(payload, &sync)) {
            qDebug() << "[PARAM_SRV] Invalid UDP pack received";
            return;
        }
        code = sync.uoo;
        break;
    case PAR_PROTO_SEND_REQUEST:
    case PAR_PROTO_RCV_ACK:
    case PAR_PROTO_DWLD_REQUEST:
    case PAR_PROTO_DWLD_FINISHED:
        // Messages other than sync are ignored without a log line when the code has no record.
        // They must also come from the device's bound peer, or be a message its record expects.
        if (!m_records.contains(code) || !fromSyncPeer(header, payload, sender, port))
            return;
        break;
    default:
        qWarning().noquote() << "[PARAM_SRV] Invalid message code received: " << header.message;
        return;
    }

    // The undo copy and before are taken ahead of the handler, because the handlers change the
    // record in place.
    keepForUndo(code);
    const bool existed = m_records.contains(code);
    // For a new code, value() gives a default record, so recordChanged compares against defaults.
    const UooRParamsDesc before = m_records.value(code);
    bool signalled = false;
    switch (header.message) {
    case PAR_PROTO_SYNC_REQUEST:
        signalled = handleSync(header, payload, sender, port);
        break;
    case PAR_PROTO_SEND_REQUEST:
        signalled = handleUploadChunk(header, payload, sender, port);
        break;
    case PAR_PROTO_RCV_ACK:
        signalled = handleChunkAck(header, sender, port);
        break;
    case PAR_PROTO_DWLD_REQUEST:
        signalled = handleDownloadRequest(header, sender, port);
        break;
    case PAR_PROTO_DWLD_FINISHED:
        signalled = handleDownloadFinished(header, sender, port);
        break;
    }
    // A refused sync creates no record, and then nothing is filed or marked.
    if (m_records.contains(code))
        recordChanged(code, before, existed, signalled);
}

void KelParamServer::recordChanged(quint32 uoo, const UooRParamsDesc &before, bool existed,
                                   bool signalled)
{
    const UooRParamsDesc &after = m_records[uoo];
    // Refiled on every handled datagram, because state, images or lastSeenMs may have moved the
    // record between m_spare, m_unknown and neither.
    refile(uoo);
    // A new spare record has no row to write or remove.
    if (!sameStoredFields(before, after) && (existed || !isSpare(after)))
        m_dirty.insert(uoo);
    // Workstations follow every change of state, also the resets.
    if (!signalled && before.state != after.state)
        emit uooRpamsUpdated(uoo);
}

// handleSync binds the peer. After a restart no peer is known: then only a datagram that the
// record's state would take may bind the sender as the device's address.
bool KelParamServer::fromSyncPeer(const ParamPacketHeader &header, const QByteArray &payload,
                                  const QHostAddress &sender, quint16 port)
{
    const quint32 uoo = header.uoo;
    const auto it = m_peers.constFind(uoo);
    if (it == m_peers.cend()) {
        // Addresses are not kept across a restart: a device in the middle of
        // an exchange carries on from where it is now. Only a datagram its
        // record waits for says where that is, so that no other port can
        // take the device's place with a datagram that is refused anyway.
        if (!isExpected(*m_records.constFind(uoo), header, payload)) {
            qDebug().noquote() << "[PARAM_SERV] Пакет УОО не ожидался, адрес не закреплен, отброшен: "
                               << uoo << header.message << sender.toString() << port;
            return false;
        }
        m_peers.insert(uoo, Peer{sender, port});
        return true;
    }
    if (it->port == port && it->address == sender)
        return true;
    qDebug().noquote() << "[PARAM_SERV] Пакет не с адреса последней синхронизации УОО, отброшен: "
                       << uoo << sender.toString() << port;
    return false;
}

// A chunk counts as expected when it repeats the last chunk of a finished upload, or when it would
// be taken while the record waits for an upload.
bool KelParamServer::isExpected(const UooRParamsDesc &rec, const ParamPacketHeader &header,
                                const QByteArray &payload) const
{
    switch (header.message) {
    case PAR_PROTO_SEND_REQUEST: {
        ParamChunk chunk;
        if (!parseChunk(payload, &chunk))
            return false;
        const ChunkCheck check = checkUploadChunk(rec, chunk);
        return check == ChunkCheck::RepeatedLast
            || (check == ChunkCheck::Taken && rec.state == PAR_STATE_WAIT_SEND);
    }
    case PAR_PROTO_RCV_ACK:
    case PAR_PROTO_DWLD_REQUEST:
    case PAR_PROTO_DWLD_FINISHED:
        return checkDownloadMessage(rec, header) == DownloadCheck::Taken;
    default:
        return false;
    }
}

// Static check, shared by the handlers and by isExpected. RCV_ACK needs WAIT_DWLD; DWLD_REQUEST
// needs SYNCED or WAIT_DWLD; DWLD_FINISHED needs WAIT_UPD and an aux equal to the CRC of the
// image.
KelParamServer::DownloadCheck KelParamServer::checkDownloadMessage(const UooRParamsDesc &rec,
                                                                  const ParamPacketHeader &header)
{
    switch (header.message) {
    case PAR_PROTO_RCV_ACK:
        if (rec.state != PAR_STATE_WAIT_DWLD)
            return DownloadCheck::Unmatched;
        break;
    case PAR_PROTO_DWLD_REQUEST:
        if (rec.state != PAR_STATE_SYNCED && rec.state != PAR_STATE_WAIT_DWLD)
            return DownloadCheck::Unmatched;
        break;
    case PAR_PROTO_DWLD_FINISHED:
        if (rec.state != PAR_STATE_WAIT_UPD)
            return DownloadCheck::Unmatched;
        break;
    default:
        return DownloadCheck::Unmatched;
    }
    if (rec.localparams.isEmpty())
        return DownloadCheck::NoImage;
    if (header.message == PAR_PROTO_DWLD_FINISHED && header.aux != imageCrc(rec.localparams))
        return DownloadCheck::WrongCrc;
    return DownloadCheck::Taken;
}

void KelParamServer::sendMessage(quint32 message, const QByteArray &payload, quint16 aux,
                                 const QHostAddress &address, quint16 port)
{
    // Only queues the reply; sendReplies sends it after endBatch has stored the batch.
    m_replies.append(Reply{frame(0, message, payload, aux), address, port});
}

// Returns true when it has emitted uooRpamsUpdated itself, so recordChanged does not emit again.
bool KelParamServer::handleSync(const ParamPacketHeader &header, const QByteArray &payload,
                                const QHostAddress &sender, quint16 port)
{
    ParamSyncInfo request;
    parseSyncInfo(payload, &request);
    const quint32 code = request.uoo;
    // A new code past the device limit is taken only if makeRoom can evict a record. Refusals are
    // counted and reported in at most one line per RefusedWarningMs.
    if (!m_records.contains(code) && m_records.size() >= m_deviceLimit && !makeRoom()) {
        ++m_refusedSinceWarning;
        if (m_refusedWarning.pass(RefusedWarningMs)) {
            qWarning().noquote() << QStringLiteral("[PARAM_SERV] Достигнуто наибольшее число УОО, все записи заняты; "
                                                   "отклонено запросов синхронизации: %1, последний УОО %2")
                                        .arg(m_refusedSinceWarning)
                                        .arg(code);
            m_refusedSinceWarning = 0;
        }
        return false;
    }

    UooRParamsDesc &rec = m_records[code];
    // Read before the flag is set, so repeated syncs of a device already online and in step give
    // no signal.
    const bool wasOnline = rec.flags & UooRParamsDesc::OnlineFlag;
    rec.device = request.deviceName;
    rec.pversion = request.paramsVersion;
    rec.uoo = code;
    rec.lastSeen = now();
    rec.lastSeenMs = KelClock::current()->monotonicMs();
    rec.flags |= UooRParamsDesc::OnlineFlag;
    // Each sync rebinds the peer, so a sync request is how a device moves to a new address or
    // port.
    m_peers.insert(code, Peer{sender, port});

    UooDescriptor &desc = m_descriptors[code];
    bool isIpv4 = false;
    const quint32 ipv4 = sender.toIPv4Address(&isIpv4);
    desc.code = qint32(code);
    desc.deviceName = request.deviceName;
    desc.enabled = 1;
    desc.ipAddress = isIpv4 ? qint32(ipv4) : 0;
    desc.port = port;
    desc.status = qint32(header.aux) | DescOnlineBit;
    // The three version bytes are packed as byte 1, then byte 0, then byte 2: {1, 2, 3} gives
    // 0x020103.
    desc.version = qint32((request.version[1] << 16) | (request.version[0] << 8) | request.version[2]);
    desc.source = 1;
    emit uooDescUpdated(code);

    ParamSyncInfo reply;
    for (int i = 0; i < 3; ++i)
        reply.version[i] = request.version[i];
    reply.uoo = code;
    const QDateTime deviceTime = dateFromBytes(request.imageTime);
    const quint16 storedCrc = imageCrc(rec.uooparams);

    // Drops the stored image and keeps the device's image time in uootimetemp until the upload
    // completes.
    auto askForUpload = [&] {
        rec.state = PAR_STATE_WAIT_SEND;
        rec.uooparams.clear();
        rec.uootime = QDateTime();
        rec.uootimetemp = deviceTime;
        reply.command = PAR_SYNC_SEND_PARAMS;
        sendMessage(PAR_PROTO_SYNC_REQUEST, buildSyncInfo(reply), 0, sender, port);
        emit uooRpamsUpdated(code);
        return true;
    };

    switch (rec.state) {
    case PAR_STATE_WAIT_SEND:
        return askForUpload();
    case PAR_STATE_SYNCED: {
        // The stored copy is current when CRC and size match and it is not older than the device's
        // image. A later device time starts a new upload.
        const bool matches = request.imageCrc == storedCrc
            && request.imageSize == quint32(rec.uooparams.size()) && !(rec.uootime < deviceTime);
        if (!matches)
            return askForUpload();
        // An image scheduled by an operator is offered here; the device then answers with
        // DWLD_REQUEST.
        if (rec.localparams.isEmpty()) {
            reply.command = PAR_SYNC_IN_SYNC;
        } else {
            reply.command = PAR_SYNC_NEW_PARAMS;
            reply.imageSize = quint32(rec.localparams.size());
            reply.imageCrc = imageCrc(rec.localparams);
        }
        sendMessage(PAR_PROTO_SYNC_REQUEST, buildSyncInfo(reply), 0, sender, port);
        if (wasOnline)
            return false;
        emit uooRpamsUpdated(code);
        return true;
    }
    // A sync while chunks are still going out means the download broke off: the attempt is counted
    // and the image offered again.
    case PAR_STATE_WAIT_DWLD:
        qDebug().noquote() << "[PARAM_SERV] Ошибка обновления параметров: DWLD_STATE, УОО " << code;
        downloadFailed(rec, request, sender, port);
        logParamAction(header.uoo, ActionDownloadFailed, QString());
        emit uooRpamsUpdated(code);
        return true;
    case PAR_STATE_WAIT_UPD:
        if (rec.localparams.isEmpty()) {
            resetExchange(rec);
            qDebug() << "[PARAM_SERV] Undefined behavior : state is PAR_STATE_WAIT_UPD but localParams is Empty";
            return false;
        }
        // The device reports the new image, so it becomes the stored copy and the download
        // bookkeeping is cleared.
        if (request.imageCrc == imageCrc(rec.localparams)
            && request.imageSize == quint32(rec.localparams.size())) {
            rec.uooparams = rec.localparams;
            rec.uootime = rec.localtime;
            rec.localparams.clear();
            rec.localtime = QDateTime();
            rec.writeLeft = 0;
            rec.leftToSend = 0;
            rec.state = PAR_STATE_SYNCED;
            qDebug().noquote() << "[PARAM_SERV] обновление параметров прошло успешно, УОО " << code;
            reply.command = PAR_SYNC_IN_SYNC;
            sendMessage(PAR_PROTO_SYNC_REQUEST, buildSyncInfo(reply), 0, sender, port);
            logParamAction(header.uoo, ActionDownloadConfirmed, QString());
            emit uooRpamsUpdated(code);
            return true;
        }
        qDebug().noquote() << "[PARAM_SERV] Ошибка обновления параметров: WAIT_UPD state, УОО " << code;
        downloadFailed(rec, request, sender, port);
        logParamAction(header.uoo, ActionDownloadFailed, QString());
        emit uooRpamsUpdated(code);
        return true;
    default:
        qWarning() << "[PARAM_SERV] INVALID STATE in PAR_PROTO_SYNC_REQUEST";
        return false;
    }
}

// The offer goes out only if nextWriteAttempt has left the record in WAIT_DWLD.
void KelParamServer::downloadFailed(UooRParamsDesc &rec, const ParamSyncInfo &request,
                                    const QHostAddress &sender, quint16 port)
{
    rec.nextWriteAttempt();
    sendNewParamsOffer(rec, request, sender, port);
}

void KelParamServer::sendNewParamsOffer(const UooRParamsDesc &rec, const ParamSyncInfo &request,
                                        const QHostAddress &sender, quint16 port)
{
    if (rec.state != PAR_STATE_WAIT_DWLD)
        return;
    ParamSyncInfo offer;
    for (int i = 0; i < 3; ++i)
        offer.version[i] = request.version[i];
    offer.uoo = request.uoo;
    offer.command = PAR_SYNC_NEW_PARAMS;
    offer.imageSize = quint32(rec.localparams.size());
    offer.imageCrc = imageCrc(rec.localparams);
    sendMessage(PAR_PROTO_SYNC_REQUEST, buildSyncInfo(offer), 0, sender, port);
}

bool KelParamServer::handleUploadChunk(const ParamPacketHeader &header, const QByteArray &payload,
                                       const QHostAddress &sender, quint16 port)
{
    const quint32 code = header.uoo;
    ParamChunk chunk;
    if (!parseChunk(payload, &chunk)) {
        qDebug() << "[PARAM_SRV] Invalid UDP pack received";
        return false;
    }
    UooRParamsDesc &rec = m_records[code];
    // Computed in 64 bits, so offset plus length cannot wrap.
    const quint64 end = quint64(chunk.offset) + quint64(chunk.data.size());
    switch (checkUploadChunk(rec, chunk)) {
    case ChunkCheck::BadCrc:
        qWarning() << "[PARAM_SERV] Invalid data CRC in PAR_PROTO_SEND_REQUEST";
        return false;
    case ChunkCheck::RepeatedLast:
        // Its acknowledgement was lost: acknowledged again, the stored copy
        // and its time untouched.
        sendMessage(PAR_PROTO_RCV_ACK, QByteArray(), chunk.dataCrc, sender, port);
        return false;
    case ChunkCheck::TooLarge:
        // A device that keeps sending gets no acknowledgement and one line.
        setUploadBuffer(rec, QByteArray());
        if (!m_refusedUploads.contains(code)) {
            m_refusedUploads.insert(code);
            qWarning().noquote() << QStringLiteral("[PARAM_SERV] Образ параметров УОО %1 длиннее %2 байт, загрузка отклонена")
                                        .arg(code)
                                        .arg(MaxImageSize);
        }
        return false;
    case ChunkCheck::Gap:
        qDebug().noquote() << "[PARAM_SERV] Часть образа параметров пропущена, блок отброшен: УОО "
                           << code << chunk.offset;
        return false;
    case ChunkCheck::OverBudget:
        // A chunk at offset 0 starts the upload over, taken or not.
        if (chunk.offset == 0)
            setUploadBuffer(rec, QByteArray());
        if (!m_refusedUploads.contains(code)) {
            m_refusedUploads.insert(code);
            qWarning().noquote() << QStringLiteral("[PARAM_SERV] Слишком много одновременных загрузок, блок УОО %1 отклонен")
                                        .arg(code);
        }
        return false;
    case ChunkCheck::Taken:
        break;
    }
    // A taken chunk clears the refusal, so a later refusal is logged once more.
    m_refusedUploads.remove(code);
    if (chunk.offset == 0)
        setUploadBuffer(rec, QByteArray());
    // With a 256-byte buffer, a 256-byte chunk at offset 128 ends at 384: growth is 128 and the
    // budget counter rises by 128. A chunk at offset 0 first empties the buffer.
    const qint64 growth = qint64(end) - rec.uploadBuffer.size();

    // Placed by its offset: a chunk sent again replaces itself.
    if (growth > 0) {
        rec.uploadBuffer.resize(int(end));
        m_uploadBytes += growth;
    }
    // Within bounds: the Gap check keeps the offset at most the buffer size, and the resize makes
    // the buffer reach end.
    std::copy(chunk.data.cbegin(), chunk.data.cend(), rec.uploadBuffer.begin() + chunk.offset);
    m_uploadChunkAt.insert(code, KelClock::current()->monotonicMs());

    bool signalled = false;
    if (chunk.remaining == 0) {
        // The image ends at the last chunk: with 384 bytes buffered, a final chunk ending at 300
        // gives a 300-byte image.
        rec.uooparams = rec.uploadBuffer.left(int(end));
        rec.uootime = rec.uootimetemp;
        rec.uootimetemp = QDateTime();
        rec.state = PAR_STATE_SYNCED;
        setUploadBuffer(rec, QByteArray());
        qDebug().noquote() << "[PARAM_SERV] Загружены новые параметры из УОО " << code;
        logParamAction(code, ActionUploaded, QString());
        emit uooRpamsUpdated(code);
        signalled = true;
    }
    // The acknowledgement carries the chunk's data CRC in aux.
    sendMessage(PAR_PROTO_RCV_ACK, QByteArray(), chunk.dataCrc, sender, port);
    return signalled;
}

KelParamServer::ChunkCheck KelParamServer::checkUploadChunk(const UooRParamsDesc &rec,
                                                           const ParamChunk &chunk) const
{
    // Checked first, so a damaged chunk is never taken as a repeat or counted against the budget.
    if (!dataCrcRight(chunk))
        return ChunkCheck::BadCrc;
    const quint64 end = quint64(chunk.offset) + quint64(chunk.data.size());
    // The last chunk of a finished upload arriving again: the record is synced with no buffer and
    // no pending time, and the chunk's bytes equal the stored image's tail.
    if (chunk.remaining == 0 && rec.uploadBuffer.isEmpty() && rec.state == PAR_STATE_SYNCED
        && rec.uootimetemp.isNull() && end == quint64(rec.uooparams.size())
        && rec.uooparams.mid(int(chunk.offset), chunk.data.size()) == chunk.data)
        return ChunkCheck::RepeatedLast;
    // The whole image the chunk announces, offset plus length plus remaining, must fit in
    // MaxImageSize.
    if (end + quint64(chunk.remaining) > quint64(MaxImageSize))
        return ChunkCheck::TooLarge;
    // A chunk at offset 0 starts the upload over: it is measured against an
    // empty buffer, and the bytes held now count no longer.
    const qint64 held = chunk.offset == 0 ? 0 : rec.uploadBuffer.size();
    if (chunk.offset > quint64(held))
        return ChunkCheck::Gap;
    const qint64 growth = qint64(end) - held;
    // Bytes held by the other devices' buffers.
    const qint64 others = m_uploadBytes - rec.uploadBuffer.size();
    // A chunk that only rewrites bytes already held (growth 0 or less) is never over budget.
    if (growth > 0 && others + held + growth > m_uploadByteLimit)
        return ChunkCheck::OverBudget;
    return ChunkCheck::Taken;
}

// Every replacement of a buffer goes through here or adjusts m_uploadBytes itself, so the counter
// follows the total size of the buffers. An empty buffer also stops the stall timer for the
// device.
void KelParamServer::setUploadBuffer(UooRParamsDesc &rec, const QByteArray &buffer)
{
    m_uploadBytes += qint64(buffer.size()) - rec.uploadBuffer.size();
    rec.uploadBuffer = buffer;
    if (buffer.isEmpty())
        m_uploadChunkAt.remove(rec.uoo);
}

// A record with nothing to keep: waiting for an upload, with no stored image, no scheduled image
// and no partial upload. It has no row and is evicted first.
bool KelParamServer::isSpare(const UooRParamsDesc &rec)
{
    return rec.state == PAR_STATE_WAIT_SEND && rec.uooparams.isEmpty() && rec.localparams.isEmpty()
        && rec.uploadBuffer.isEmpty();
}

bool KelParamServer::isResourceDevice(quint32 uoo) const
{
    return m_controller && m_controller->uooExists(uoo);
}

// The old entry is found by the lastSeenMs stored at filing time, because the record's own value
// may have changed since. Resource-database devices holding data are not filed, so they are never
// evicted. The sets order entries by last seen and then by code, so begin() is the longest unseen.
void KelParamServer::refile(quint32 uoo)
{
    const auto filed = m_filedSeen.find(uoo);
    if (filed != m_filedSeen.end()) {
        const auto key = std::make_pair(filed.value(), uoo);
        m_spare.erase(key);
        m_unknown.erase(key);
        m_filedSeen.erase(filed);
    }
    const auto it = m_records.constFind(uoo);
    if (it == m_records.cend())
        return;
    const bool spare = isSpare(*it);
    if (!spare && isResourceDevice(uoo))
        return;
    const qint64 seen = it->lastSeenMs;
    (spare ? m_spare : m_unknown).insert(std::make_pair(seen, uoo));
    m_filedSeen.insert(uoo, seen);
}

// Spare records go first; unknown codes go only when there is no spare record left. Whether an
// unknown code has become a resource device is checked only here, at eviction time.
bool KelParamServer::makeRoom()
{
    // A code filed as unknown may have become a device of the resource
    // database since: its record is unfiled until it changes again.
    while (m_spare.empty() && !m_unknown.empty()
           && isResourceDevice(m_unknown.begin()->second)) {
        m_filedSeen.remove(m_unknown.begin()->second);
        m_unknown.erase(m_unknown.begin());
    }
    const auto &from = m_spare.empty() ? m_unknown : m_spare;
    if (from.empty())
        return false;
    const quint32 uoo = from.begin()->second;
    // Kept for undo, so a batch whose write fails brings the evicted record back.
    keepForUndo(uoo);
    forget(uoo);
    // With its record gone, writeDirty deletes the row.
    m_dirty.insert(uoo); // a row it may have had goes too
    emit uooRpamsUpdated(uoo);
    return true;
}

// The buffer is released before the erase, so m_uploadBytes loses its bytes. refile then finds no
// record and only unfiles the code.
void KelParamServer::forget(quint32 uoo)
{
    const auto it = m_records.find(uoo);
    if (it != m_records.end()) {
        setUploadBuffer(*it, QByteArray());
        m_records.erase(it);
    }
    m_descriptors.remove(uoo);
    m_peers.remove(uoo);
    m_refusedUploads.remove(uoo);
    m_uploadChunkAt.remove(uoo);
    refile(uoo);
}

// An upload stalls when no chunk has arrived for more than OfflineAfterSecs seconds. Codes are
// collected first, because setUploadBuffer removes entries from m_uploadChunkAt; they are sorted
// so the warnings come out in a fixed order.
void KelParamServer::dropAbandonedUploads()
{
    const qint64 nowMs = KelClock::current()->monotonicMs();
    QList<quint32> abandoned;
    for (auto it = m_uploadChunkAt.cbegin(); it != m_uploadChunkAt.cend(); ++it) {
        if (nowMs - it.value() > qint64(OfflineAfterSecs) * 1000)
            abandoned.append(it.key());
    }
    std::sort(abandoned.begin(), abandoned.end());
    for (quint32 uoo : abandoned) {
        const auto rec = m_records.find(uoo);
        if (rec == m_records.end()) {
            m_uploadChunkAt.remove(uoo);
            continue;
        }
        qWarning().noquote() << QStringLiteral("[PARAM_SERV] Загрузка параметров из УОО %1 прекращена: блоков нет дольше %2 с, получено байт: %3")
                                    .arg(uoo)
                                    .arg(OfflineAfterSecs)
                                    .arg(rec->uploadBuffer.size());
        // The device starts over from its next sync request.
        setUploadBuffer(*rec, QByteArray());
        m_refusedUploads.remove(uoo);
        // Nothing is marked dirty, since the buffer is not stored; refile only updates the filing,
        // as the record may now be spare.
        refile(uoo);
    }
}

// With leftToSend 300 of a 1000-byte image, the chunk starts at offset 700 and remaining is 300
// less the bytes sent. leftToSend moves on as soon as the chunk is built, not when it is
// acknowledged.
void KelParamServer::fillChunk(UooRParamsDesc &rec, ParamChunk &chunk)
{
    // leftToSend comes from the database too: keep it inside the image.
    const int size = rec.localparams.size();
    if (rec.leftToSend < 0 || rec.leftToSend > size)
        rec.leftToSend = size;
    chunk = ParamChunk();
    chunk.offset = quint32(size - rec.leftToSend);
    const int length = qMin(rec.leftToSend, ChunkDataSize);
    chunk.remaining = quint32(rec.leftToSend - length);
    chunk.data = rec.localparams.mid(int(chunk.offset), length);
    chunk.dataCrc = Kel::crc16(reinterpret_cast<const uchar *>(chunk.data.constData()), length);
    rec.leftToSend = int(chunk.remaining);
}

void KelParamServer::sendNextChunk(UooRParamsDesc &rec, const QHostAddress &sender, quint16 port)
{
    ParamChunk chunk;
    fillChunk(rec, chunk);
    sendMessage(PAR_PROTO_SEND_REQUEST, buildChunk(chunk), 0, sender, port);
}

// Keeps the identity, the online flag and the last-seen times, and returns everything else to
// defaults. It is used when a state needs an image that is missing.
void KelParamServer::resetExchange(UooRParamsDesc &rec)
{
    setUploadBuffer(rec, QByteArray());
    UooRParamsDesc fresh;
    fresh.uoo = rec.uoo;
    fresh.device = rec.device;
    fresh.pversion = rec.pversion;
    fresh.flags = rec.flags;
    fresh.lastSeen = rec.lastSeen;
    fresh.lastSeenMs = rec.lastSeenMs;
    rec = fresh;
}

// Each acknowledgement in WAIT_DWLD brings the next chunk; its aux is not compared with the chunk
// sent. When nothing is left to send, the record waits in WAIT_UPD for the device to confirm.
bool KelParamServer::handleChunkAck(const ParamPacketHeader &header, const QHostAddress &sender,
                                    quint16 port)
{
    const quint32 code = header.uoo;
    UooRParamsDesc &rec = m_records[code];
    switch (checkDownloadMessage(rec, header)) {
    case DownloadCheck::Unmatched:
        qDebug().noquote() << "[PARAM_SERV] Unmatched state in PAR_PROTO_RCV_ACK: " << rec.state;
        return false;
    case DownloadCheck::NoImage:
        resetExchange(rec);
        qDebug() << "[PARAM_SERV] Undefined behavior : state is PAR_STATE_WAIT_DWLD but localParams is Empty";
        return false;
    default:
        break;
    }
    if (rec.leftToSend == 0) {
        rec.state = PAR_STATE_WAIT_UPD;
        qDebug().noquote() << "[PARAM_SERV] Завершение загрузки новых параметров в УОО " << code;
        emit uooRpamsUpdated(code);
        return true;
    }
    sendNextChunk(rec, sender, port);
    return false;
}

// A request repeated in WAIT_DWLD goes on from the current leftToSend; it does not restart the
// image.
bool KelParamServer::handleDownloadRequest(const ParamPacketHeader &header,
                                           const QHostAddress &sender, quint16 port)
{
    const quint32 code = header.uoo;
    UooRParamsDesc &rec = m_records[code];
    switch (checkDownloadMessage(rec, header)) {
    case DownloadCheck::Unmatched:
        qDebug().noquote() << "[PARAM_SERV] Unmatched state in PAR_PROTO_DWLD_REQUEST: " << rec.state;
        return false;
    case DownloadCheck::NoImage:
        resetExchange(rec);
        qDebug() << "[PARAM_SERV] Undefined behavior : state is PAR_STATE_WAIT_DWLD but localParams is Empty";
        return false;
    default:
        break;
    }
    rec.state = PAR_STATE_WAIT_DWLD;
    sendNextChunk(rec, sender, port);
    logParamAction(code, ActionDownloadStarted, QString());
    emit uooRpamsUpdated(code);
    return true;
}

// Only acknowledges and logs. The move to SYNCED comes from the device's next sync, in
// handleSync's WAIT_UPD case.
bool KelParamServer::handleDownloadFinished(const ParamPacketHeader &header,
                                            const QHostAddress &sender, quint16 port)
{
    const quint32 code = header.uoo;
    UooRParamsDesc &rec = m_records[code];
    switch (checkDownloadMessage(rec, header)) {
    case DownloadCheck::Unmatched:
        qDebug().noquote() << "[PARAM_SERV] Unmatched state in PAR_PROTO_DWLD_FINISHED: " << rec.state;
        return false;
    case DownloadCheck::NoImage:
        resetExchange(rec);
        qDebug() << "[PARAM_SERV] Undefined behavior : state is PAR_STATE_WAIT_UPD but localParams is Empty";
        return false;
    case DownloadCheck::WrongCrc:
        qWarning().noquote() << "[PARAM_SERV] Invalid CRC in PAR_PROTO_DWLD_FINISHED: " << header.aux;
        return false;
    case DownloadCheck::Taken:
        break;
    }
    sendMessage(PAR_PROTO_DWLD_FINISHED_ACK, QByteArray(), 0, sender, port);
    logParamAction(code, ActionDownloadFinished, QString());
    return false;
}

// --- offline check and remote administration --------------------------------

void KelParamServer::checkOnlineTimeouts()
{
    dropAbandonedUploads();
    const qint64 nowMs = KelClock::current()->monotonicMs();
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        UooRParamsDesc &rec = it.value();
        if (!(rec.flags & UooRParamsDesc::OnlineFlag) || rec.lastSeenMs == UooRParamsDesc::NeverSeen)
            continue;
        if (nowMs - rec.lastSeenMs <= qint64(OfflineAfterSecs) * 1000)
            continue;
        // Flags are not stored, so going offline marks nothing dirty.
        rec.flags &= ~UooRParamsDesc::OnlineFlag;
        const auto desc = m_descriptors.find(it.key());
        if (desc != m_descriptors.end())
            desc->status &= ~DescOnlineBit;
        emit uooRpamsUpdated(it.key());
        emit uooDescUpdated(it.key());
    }
}

UooRParamsDesc KelParamServer::getParamsDesc(quint32 uoo) const
{
    // A copy; an unknown code gives a default record.
    return m_records.value(uoo);
}

// Accepted only for a record in SYNCED. The state stays SYNCED, and the image is offered at the
// device's next sync. leftToSend covers the whole image and the write attempts start from zero.
bool KelParamServer::scheduleNewParams(quint32 uoo, const UooRParamsDesc &params)
{
    const auto it = m_records.find(uoo);
    if (it == m_records.end() || it->state != PAR_STATE_SYNCED)
        return false;
    if (params.localparams.size() > MaxImageSize) {
        qWarning().noquote() << QStringLiteral("[PARAM_SERV] Образ параметров для УОО %1 длиннее %2 байт, не принят")
                                    .arg(uoo)
                                    .arg(MaxImageSize);
        return false;
    }
    const UooRParamsDesc before = *it;
    it->localparams = params.localparams;
    it->localtime = params.localtime;
    it->writeLeft = 0;
    it->leftToSend = params.localparams.size();
    return storeChange(uoo, before,
                       QStringLiteral("[PARAM_SERV] Новый образ параметров УОО %1 не записан в БД параметров, не принят: %2"));
}

// Returns any state to SYNCED with no scheduled image, and reports true for a known code even when
// nothing changed. A download in progress stops answering: RCV_ACK then no longer matches the
// state.
bool KelParamServer::cancelNewParams(quint32 uoo)
{
    const auto it = m_records.find(uoo);
    if (it == m_records.end())
        return false;
    const UooRParamsDesc before = *it;
    it->state = PAR_STATE_SYNCED;
    it->localparams.clear();
    it->localtime = QDateTime();
    it->writeLeft = 0;
    it->leftToSend = 0;
    if (!storeChange(uoo, before,
                     QStringLiteral("[PARAM_SERV] Отмена образа параметров УОО %1 не записана в БД параметров, не принята: %2")))
        return false;
    if (before.state != PAR_STATE_SYNCED)
        emit uooRpamsUpdated(uoo);
    return true;
}

// An operator hears "OK" only for what a restart would find: a change that
// cannot be written, or has no database to go to, is undone, and the row
// still holds the record as it was.
bool KelParamServer::storeChange(quint32 uoo, const UooRParamsDesc &before, const QString &failure)
{
    // Remembered so that a code already dirty before this change stays dirty after an undo.
    const bool wasDirty = m_dirty.contains(uoo);
    refile(uoo);
    m_dirty.insert(uoo);
    if (saveDirty())
        return true;
    qWarning().noquote() << failure.arg(uoo).arg(m_db.isOpen() ? m_db.lastError().text()
                                                               : QStringLiteral("БД параметров не открыта"));
    // The record is put back and refiled, because the change may have moved it between the
    // eviction sets.
    m_records[uoo] = before;
    refile(uoo);
    if (!wasDirty)
        m_dirty.remove(uoo);
    return false;
}
