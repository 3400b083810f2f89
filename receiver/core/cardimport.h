#ifndef CARDIMPORT_H
#define CARDIMPORT_H

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "pcncardfile.h"

class Controller;

// Takes card files of the central monitoring station into the resource
// database: the object, its devices (on service, through the guard layer)
// and its subscriber keys. Each card is checked first and then written in
// a savepoint of its own, committed at once, so a refused card leaves
// nothing behind, the others still import, and the device-state writer is
// never locked out for longer than one card.
//
// GUI thread, on the Controller's resource connection.
class CardImport
{
public:
    struct Refusal
    {
        QString file;
        QString reason;
    };

    explicit CardImport(Controller *controller);

    // The files of a folder: plain files only, no hidden ones, in the order
    // the file system gives them.
    static QStringList folderFiles(const QString &folder);

    // One card; false with the reason when it was refused.
    bool loadFile(const QString &path, QString *reason = nullptr);
    bool loadCard(const PcnCardFile &card, QString *reason = nullptr);

    // The files in order; `progress(done, total)` after each.
    void importFiles(const QStringList &paths, const std::function<void(int, int)> &progress = nullptr);

    int loadedCount() const { return m_loaded; }
    int fileCount() const { return m_files; }
    const QList<Refusal> &refusals() const { return m_refusals; }
    // One line per refused card: its file name and why.
    QString refusalText() const;

private:
    bool checkCard(const PcnCardFile &card, QString *reason);
    bool writeCard(const PcnCardFile &card, QString *reason);

    Controller *m_controller;
    int m_loaded = 0;
    int m_files = 0;
    QList<Refusal> m_refusals;
};

#endif // CARDIMPORT_H
