#ifndef KELPARAMSERVER_H
#define KELPARAMSERVER_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QTimer>

#include <optional>
#include <set>
#include <utility>

#include "RemoteParams/paramprotocol.h"
#include "RemoteServer/uoodescriptor.h"
#include "RemoteServer/uoorparamsdesc.h"
#include "core/warninggate.h"

class Controller;
class QUdpSocket;

// The remote-parameters server: keeps the station's copy of every device's
// parameter image in step with the device over UDP (port ParamsPort), and
// hands a scheduled image down to the device in chunks.
//
// Lives in the GUI thread: the socket, the offline-check timer and the
// operations of remote administration all run there, without a lock. The
// records are kept in the database "params_upd.db" (connection
// "kel_params"), written as they change and once more on destruction; a
// record that holds nothing worth keeping (see isSpare) is not written.
class KelParamServer : public QObject
{
    Q_OBJECT

public:
    // The longest image taken from or sent to a device.
    static constexpr int MaxImageSize = 256 * 1024;
    // Bytes all uploads in progress may hold together.
    static constexpr qint64 MaxUploadBytes = 64 * 1024 * 1024;
    // The most devices kept. A further code takes the place of the least
    // recently seen spare record, else of the least recently seen record of
    // a code that is no device of the resource database; without one its
    // sync request is refused.
    static constexpr int MaxDevices = 100000;
    // Seconds of silence after which a device counts as offline, and an
    // upload without a new chunk is dropped.
    static constexpr int OfflineAfterSecs = 300;
    static constexpr int CheckIntervalMs = 5000;
    // Bit of a descriptor's status word: the device is in contact.
    static constexpr qint32 DescOnlineBit = 0x80;

    explicit KelParamServer(QObject *parent = nullptr);
    ~KelParamServer() override;

    // Remote administration, through the Controller.
    UooRParamsDesc getParamsDesc(quint32 uoo) const;
    bool scheduleNewParams(quint32 uoo, const UooRParamsDesc &params);
    bool cancelNewParams(quint32 uoo);

    // Checks one datagram and hands it to its handler; replies go to
    // `sender` and `port` once the changes are written.
    void handleParamRequest(const QByteArray &datagram, const QHostAddress &sender, quint16 port);

    // The server's own descriptor of a device (empty when never heard).
    UooDescriptor uooDescriptor(quint32 uoo) const { return m_descriptors.value(uoo); }
    int deviceCount() const { return m_records.size(); }
    // The bound port, 0 while not listening.
    quint16 localPort() const;
    bool isDatabaseOpen() const { return m_db.isOpen(); }
    // Lowers the bound of MaxUploadBytes (tests).
    void setUploadByteLimit(qint64 bytes) { m_uploadByteLimit = bytes; }
    // Lowers the bound of MaxDevices (tests).
    void setDeviceLimit(int devices) { m_deviceLimit = devices; }
    // The database file: "params_upd.db" in the Controller's data directory.
    static QString databaseFile();

signals:
    void uooRpamsUpdated(uint uoo);
    void uooDescUpdated(uint uoo);

public slots:
    void start();
    void stop();
    void updSocketError(QAbstractSocket::SocketError error);
    void updReadyRead();
    // The timer's slot: takes devices silent for more than 300 s offline and
    // drops uploads that had no chunk for as long.
    void checkOnlineTimeouts();

private:
    struct Peer
    {
        QHostAddress address;
        quint16 port = 0;
    };
    struct Reply
    {
        QByteArray datagram;
        QHostAddress address;
        quint16 port = 0;
    };

    // Database.
    void openDatabase();
    bool checkDataConsistency();
    void loadFromDb();
    void saveToDb();
    // Writes the changed records in a transaction of its own; false when
    // they could not be written, or there is no database to write them to.
    bool saveDirty();
    // Writes an operator's change of a record; when that fails, logs
    // `failure` (with the code and the error) and puts `before` back.
    bool storeChange(quint32 uoo, const UooRParamsDesc &before, const QString &failure);
    // Writes the changed records (a spare or removed one by deleting its
    // row); false (logged) when one cannot be written.
    bool writeDirty();
    void logParamAction(quint32 uoo, int message, const QString &remark);

    // The datagrams of one read are handled as a batch: written in one
    // transaction, answered only when that is committed, and undone in
    // memory when it is not, so that the device's repeat finds the state it
    // was answered from.
    void beginBatch();
    void endBatch();
    // Remembers a record as it was before the batch first changed it.
    void keepForUndo(quint32 uoo);
    void undoBatch();
    void handleDatagram(const QByteArray &datagram, const QHostAddress &sender, quint16 port);

    // Spare records: nothing from the device, nothing scheduled, no exchange
    // under way. They are not written and may give their place to a new code.
    static bool isSpare(const UooRParamsDesc &rec);
    // Whether the code is a device of the resource database: only such a
    // device can have an image scheduled, so only its record is never taken.
    bool isResourceDevice(quint32 uoo) const;
    // Files the record under its last-seen time among the spare records, or
    // among the records of unknown codes; a record of a device of the
    // resource database that holds something is not filed. Called on every
    // change of a record.
    void refile(quint32 uoo);
    // Removes the least recently seen spare record, else the least recently
    // seen record of an unknown code, with its row, and tells the
    // workstations; false when there is none.
    bool makeRoom();
    void forget(quint32 uoo);
    void dropAbandonedUploads();

    // Exchange; each returns whether it emitted uooRpamsUpdated.
    bool handleSync(const ParamProtocol::ParamPacketHeader &header, const QByteArray &payload,
                    const QHostAddress &sender, quint16 port);
    bool handleUploadChunk(const ParamProtocol::ParamPacketHeader &header,
                           const QByteArray &payload, const QHostAddress &sender, quint16 port);
    bool handleChunkAck(const ParamProtocol::ParamPacketHeader &header, const QHostAddress &sender,
                        quint16 port);
    bool handleDownloadRequest(const ParamProtocol::ParamPacketHeader &header,
                               const QHostAddress &sender, quint16 port);
    bool handleDownloadFinished(const ParamProtocol::ParamPacketHeader &header,
                                const QHostAddress &sender, quint16 port);
    // A failed download: next attempt offered, or the image dropped.
    void downloadFailed(UooRParamsDesc &rec, const ParamProtocol::ParamSyncInfo &request,
                        const QHostAddress &sender, quint16 port);
    void sendNewParamsOffer(const UooRParamsDesc &rec, const ParamProtocol::ParamSyncInfo &request,
                            const QHostAddress &sender, quint16 port);
    void fillChunk(UooRParamsDesc &rec, ParamProtocol::ParamChunk &chunk);
    void sendNextChunk(UooRParamsDesc &rec, const QHostAddress &sender, quint16 port);
    // Back to state 0 with nothing stored or scheduled; the device's name,
    // version and contact stay.
    void resetExchange(UooRParamsDesc &rec);
    // Keeps the count of bytes held by uploads in progress.
    void setUploadBuffer(UooRParamsDesc &rec, const QByteArray &buffer);
    // What becomes of an upload chunk, decided before anything changes: the
    // handler acts on it, and after a restart it says whether the chunk may
    // fix the device's address.
    enum class ChunkCheck { Taken, RepeatedLast, BadCrc, TooLarge, Gap, OverBudget };
    ChunkCheck checkUploadChunk(const UooRParamsDesc &rec, const ParamProtocol::ParamChunk &chunk) const;
    // The same for an acknowledgement, a download request or the report of
    // a finished download.
    enum class DownloadCheck { Taken, Unmatched, NoImage, WrongCrc };
    static DownloadCheck checkDownloadMessage(const UooRParamsDesc &rec,
                                              const ParamProtocol::ParamPacketHeader &header);
    // Whether a message of a known device came from where it last synced.
    // Where that is not known (after a restart), an expected message fixes it.
    bool fromSyncPeer(const ParamProtocol::ParamPacketHeader &header, const QByteArray &payload,
                      const QHostAddress &sender, quint16 port);
    // Whether the message is one the record's state waits for and its
    // handler takes: an upload chunk taken while the upload is asked for, or
    // the last chunk of a finished upload sent again; an acknowledgement or
    // download request while an image goes down; the report of a finished
    // download with the image's CRC.
    bool isExpected(const UooRParamsDesc &rec, const ParamProtocol::ParamPacketHeader &header,
                    const QByteArray &payload) const;
    // Frames a reply; it is sent by sendReplies once the records are written.
    void sendMessage(quint32 message, const QByteArray &payload, quint16 aux,
                     const QHostAddress &address, quint16 port);
    void sendReplies();
    // After a change of a record: saved, and pushed when its state changed.
    void recordChanged(quint32 uoo, const UooRParamsDesc &before, bool existed, bool signalled);

    Controller *m_controller = nullptr;
    QUdpSocket *m_socket = nullptr;
    QSqlDatabase m_db;
    QMap<quint32, UooRParamsDesc> m_records;
    QMap<quint32, UooDescriptor> m_descriptors;
    QHash<quint32, Peer> m_peers;  // where each device last synced from
    QSet<quint32> m_dirty;         // records not yet written to the database
    QSet<quint32> m_refusedUploads; // oversized uploads already reported
    QList<Reply> m_replies;         // framed, waiting for the records to be written
    qint64 m_uploadBytes = 0;       // held by all upload buffers
    qint64 m_uploadByteLimit = MaxUploadBytes;
    int m_deviceLimit = MaxDevices;
    // Monotonic ms of each upload's last chunk: a wall clock set forward or
    // back neither ends an upload under way nor keeps a dead one.
    QHash<quint32, qint64> m_uploadChunkAt;
    // Records that may give way at the cap by last-seen time (never seen
    // first): the spare ones, and those of unknown codes holding something;
    // and the time each filed record is filed under.
    std::set<std::pair<qint64, quint32>> m_spare;
    std::set<std::pair<qint64, quint32>> m_unknown;
    QHash<quint32, qint64> m_filedSeen;
    WarningGate m_refusedWarning;
    int m_refusedSinceWarning = 0;
    bool m_inBatch = false;
    bool m_batchInTransaction = false;
    // Records changed by the batch as they were before it; none when created by it.
    QHash<quint32, std::optional<UooRParamsDesc>> m_batchBefore;
    QTimer m_timer;
};

#endif // KELPARAMSERVER_H
