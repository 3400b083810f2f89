#ifndef ARCHIVEWORKER_H
#define ARCHIVEWORKER_H

#include <QBitArray>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <functional>

#include "core/keltypes.h"

class Controller;
class QTimer;

// The archive worker: moves journal rows older than the live window into
// the current archive file "arc_pcn_logs/kel_current.arc", gives that file a
// dated name once its rows span more than the rotation interval, empties it
// on request, and loads the current archive or a chosen archive file into
// the archive model.
//
// Loads take numbers only (an object number or category bits); the worker
// builds the condition itself with bound values. A chosen file is opened
// read-only; the current archive is recognised by its canonical path.
//
// Threads: created in the GUI thread without a parent, then moved to a
// thread of its own; every slot, both timers and the destructor run in that
// thread, one after another, so moves, rotations, clearings and loads never
// overlap. The setters below are called before the thread starts.
class ArchiveWorker : public QObject
{
    Q_OBJECT

public:
    static const int DefaultFlushIntervalMs = 60000;
    static const int DefaultRotateIntervalMs = 900000;
    static const int RowsPerMove = 30000;
    static const int DefaultRotateDays = 30;

    explicit ArchiveWorker(Controller *controller, QObject *parent = nullptr);
    ~ArchiveWorker() override;

    void setTimerIntervals(int flushMs, int rotateMs)
    {
        flushIntervalMs = flushMs;
        rotateIntervalMs = rotateMs;
    }
    // The program directory; the archives live in its "arc_pcn_logs".
    void setBaseDirectory(const QString &dir) { baseDir = dir; }

    // Runs in a move right after the archive's commit and before the
    // journal's delete: tests end the process there.
    void setArchiveCommitCheckpoint(std::function<void()> checkpoint)
    {
        archiveCommitCheckpoint = std::move(checkpoint);
    }

    // Worker thread, after initialize().
    QString currentArchivePath() const { return currentArcPath; }

    // Creates the missing journal tables in an open archive connection.
    static bool checkArchiveConsistecy(QSqlDatabase &db);

signals:
    void arcLogLoadingProgress(int percent);
    // The current archive could not be emptied; the path names it.
    void currentArchiveClearFailed(QString path);
    // A load that could not read its archive, with the reason.
    void arcLogLoadingFailed(QString error);

public slots:
    void initialize();
    void checkPcnLogFlush();
    void checkPcnLogRotate();
    void clearCurrentArchive();
    void loadArcFromCurrent(int card);
    void loadArcFromFile(int card, QString file);
    void loadArcFromCurrentWhere(QBitArray categories);
    void loadArcFromFileWhere(QString file, QBitArray categories);

private:
    struct Condition
    {
        QString text;           // empty or "WHERE ..." with placeholders
        QVariantList values;
    };
    static Condition cardCondition(int card);
    static Condition categoryCondition(const QBitArray &categories);

    bool finishInterruptedMove();
    bool deleteMovedRows(qint64 lastJournalId, quint32 limit);
    void endMove();
    void loadFromCurrent(const Condition &condition);
    void loadFromFile(const QString &file, const Condition &condition);
    void loadRows(QSqlDatabase &db, const Condition &condition, const char *failureText);
    bool isCurrentArchive(const QString &file) const;
    QString archiveDirectory() const;
    quint32 moveLimit() const;
    int rotateDays() const;

    Controller *controller;
    QSqlDatabase journalDb;
    QSqlDatabase currentArcDb;
    QSqlDatabase fileArcDb;
    QString currentArcPath;
    QString baseDir;
    QString journalConnectionName;
    QTimer *flushTimer = nullptr;
    QTimer *rotateTimer = nullptr;
    int flushIntervalMs = DefaultFlushIntervalMs;
    int rotateIntervalMs = DefaultRotateIntervalMs;
    std::function<void()> archiveCommitCheckpoint;
};

#endif // ARCHIVEWORKER_H
