// Figures of the card-file import: a folder of 1 000 cards (4 devices and
// 8 keys each) taken into a resource database as the program keeps it (WAL,
// full sync), one card per savepoint; time per card and database size.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

#include "core/cardimport.h"
#include "guardtestbed.h"
#include "pcncardbuilder.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

qint64 fileSize(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const int cards = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    const int devices = 4;
    const int keys = 8;

    QTemporaryDir folder;
    QElapsedTimer timer;
    timer.start();
    if (!PcnCardBuilder::writeFolder(folder.path(), cards, 100000, 100000, devices, keys)) {
        std::fprintf(stderr, "cannot write the cards\n");
        return 1;
    }
    const qint64 writeMs = timer.elapsed();

    GuardTestBed bed;
    // The fixture trades durability for speed; the program does not.
    bed.db.exec(QStringLiteral("PRAGMA synchronous=FULL;"));
    bed.load();

    CardImport import(bed.controller.get());
    timer.restart();
    import.importFiles(CardImport::folderFiles(folder.path()));
    const qint64 importMs = timer.elapsed();

    QSqlQuery(bed.db.database()).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"));
    const QString db = bed.db.filePath();
    std::printf("cards written:          %d in %lld ms\n", cards, static_cast<long long>(writeMs));
    std::printf("cards imported:         %d of %d (%d devices, %d keys each)\n", import.loadedCount(),
                import.fileCount(), devices, keys);
    std::printf("import time:            %lld ms (%.2f ms per card)\n", static_cast<long long>(importMs),
                cards ? double(importMs) / cards : 0.0);
    std::printf("guard layer:            %d devices, %d keys\n", bed.guard->uooCount(), bed.guard->keyCount());
    std::printf("database size:          %lld bytes (+ WAL %lld)\n", static_cast<long long>(fileSize(db)),
                static_cast<long long>(fileSize(db + QStringLiteral("-wal"))));
    return import.loadedCount() == cards ? 0 : 1;
}
