#ifndef BASELOGMODEL_H
#define BASELOGMODEL_H

#include <QAbstractTableModel>
#include <QBitArray>
#include <QColor>
#include <QList>
#include <QMutex>
#include <QVector>

#include "core/keltypes.h"
#include "logmess.h"

class Controller;

// Journal categories: bit i of the filter bits selects category i.
enum LogFilterCategory {
    LogFilterAlarm = 0,
    LogFilterPanic = 1,
    LogFilterFire = 2,
    LogFilterGuardMode = 3,
    LogFilterOperator = 4,
    LogFilterEquipment = 5,
    LogFilterFault = 6,
    LogFilterPower = 7,
    LogFilterLink = 9,
    LogFilterRegistration = 10,
    LogFilterBitCount = 20
};

// Table model of journal records (the live journal and the archive view),
// seven columns with texts, data formats, font and colours by message code.
//
// Threads: rows and the dictionary belong to the GUI thread; the slots run
// there (the storage workers reach them only queued, with copied lists).
// The filter state (days, category bits, object and place filters, row
// limit) is set
// in the GUI thread and read from the journal writer's and the archive
// worker's threads; filterLock guards it and is held only inside the filter
// operations, which return copies.
class BaseLogModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        ColumnId = 0,
        ColumnCard,
        ColumnUoo,
        ColumnTime,
        ColumnMessage,
        ColumnData,
        ColumnRemark,
        ColumnCount
    };
    static const int ValueRole = Qt::UserRole + 1;

    explicit BaseLogModel(Controller *controller, QObject *parent = nullptr);
    ~BaseLogModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    int recordCount() const { return rowCount(QModelIndex()); }
    quint16 messageAt(int row) const;

    // Text of the "Сообщение" column for a code: empty for 0, the dictionary
    // text, or the unknown-code text.
    QString messageText(int code) const;
    // Text of the "Данные" column for a record.
    QString dataText(const KelLogMessage &record) const;
    static QColor messageColor(int code);
    static QString wirelessStateText(const QByteArray &data);

    // Filters; any thread.
    void resetFilters();
    void setCardFilter(int card);
    void setUooFilter(int place);
    void setFilterBits(const QBitArray &bits);
    int cardFilter() const;
    int uooFilter() const;
    QBitArray filterBits() const;
    bool hasFilterBits() const;
    bool hidesRegistrations() const;
    // Start of the window: current Unix time minus days * 86400.
    quint32 timeLimit() const;
    bool acceptMessage(quint32 card, int uoo, int code) const;
    // Most rows the model keeps (0: no bound). Past it the oldest rows leave
    // the model, never the database; a load asks for at most this many.
    void setRowLimit(int rows);
    int rowLimit() const;

    // Message codes of the archive categories set in `bits`, in the order the
    // archive condition lists them (a code in two categories twice); the
    // registration category alone when its bit is set.
    static QVector<int> archiveCategoryCodes(const QBitArray &bits);
    // The archive condition as text: "WHERE message=181",
    // "WHERE message IN (...)" or empty.
    static QString filterWhereClause(const QBitArray &bits);

public slots:
    void setModeldata(QList<KelLogMessage> records);
    void addModelItem(KelLogMessage record);
    void addModelItems(QList<KelLogMessage> records);
    void setTimeLimit(int days);

private:
    void trimOldRows();
    void makeRoomFor(QList<KelLogMessage> *records);

    Controller *controller;
    LogMess logMess;
    int days = 1;
    QBitArray bits;
    int objectFilter = -1;
    int placeFilter = -1;
    int maxRows = 0;
    QList<KelLogMessage> rows;
    mutable QMutex filterLock;
};

#endif // BASELOGMODEL_H
