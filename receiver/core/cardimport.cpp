/*
 * Imports station card files into the resource database, one card at a time. importFiles passes
 * each path to loadFile, which reads and parses a file of one fixed size and hands the card to
 * loadCard. loadCard runs checkCard, which can refuse a card before anything is written, and then
 * writeCard, which adds the object, its devices and its keys inside one transaction. The counters
 * and the list of refusals add up over every importFiles call on the same instance. When a write
 * fails, the transaction is rolled back and the guard caches drop the card's devices and object.
 */
#include "cardimport.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "controller.h"
#include "guardcaches.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "resourcetransaction.h"
#include "staffkeys.h"

CardImport::CardImport(Controller *controller)
    : m_controller(controller)
{
}

QStringList CardImport::folderFiles(const QString &folder)
{
    QStringList files;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries)
        files.append(entry.absoluteFilePath());
    return files;
}

bool CardImport::loadFile(const QString &path, QString *reason)
{
    QString why;
    // A null reason is pointed at a local, so every later step can write through it without a
    // check.
    if (!reason)
        reason = &why;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("файл не открывается: %1").arg(file.errorString());
        return false;
    }
    const qint64 size = file.size();
    // The size is checked before reading, so a file of any other length is refused and never
    // parsed.
    if (size != PcnCardFile::FileSize) {
        qWarning() << "ERROR: Неверный формат импортируемых карточек ПЦН КЕЛ";
        *reason = PcnCardFile::errorText(PcnCardFile::WrongSize, size);
        return false;
    }
    const QByteArray bytes = file.read(PcnCardFile::FileSize);
    file.close();
    PcnCardFile card;
    const PcnCardFile::Error error = PcnCardFile::parse(bytes, &card);
    if (error != PcnCardFile::NoError) {
        *reason = PcnCardFile::errorText(error, bytes.size());
        return false;
    }
    return loadCard(card, reason);
}

bool CardImport::loadCard(const PcnCardFile &card, QString *reason)
{
    QString why;
    if (!reason)
        reason = &why;
    // Short-circuit: writeCard runs only after checkCard passes, so a refused card writes nothing.
    return checkCard(card, reason) && writeCard(card, reason);
}

bool CardImport::checkCard(const PcnCardFile &card, QString *reason)
{
    const quint32 number = quint32(card.number);
    if (number == StaffKeys::Card) {
        *reason = QStringLiteral("номер объекта %1 зарезервирован для ключей ГБР и технического персонала").arg(number);
        return false;
    }
    if (m_controller->objectAlreadyExists(number)) {
        *reason = QStringLiteral("объект %1 уже есть в базе").arg(number);
        return false;
    }
    // The device loop below dereferences guard. A card without devices may still import while the
    // guard layer is down.
    if (!card.devices.isEmpty() && !m_controller->guard) {
        *reason = QStringLiteral("УОО не могут быть зарегистрированы: уровень охраны не запущен");
        return false;
    }
    // Maps each code seen in this card to its section. For example, code 17 in sections 1 and then
    // 3 is refused as "указан дважды (разделы 1 и 3)".
    QHash<quint32, int> places;
    for (const PcnCardFile::Device &device : card.devices) {
        // A larger code would be written but never loaded again.
        if (device.code > GuardController::MaxUooCode) {
            *reason = QStringLiteral("код УОО %1 в разделе %2 больше допустимого %3")
                          .arg(device.code).arg(device.place).arg(GuardController::MaxUooCode);
            return false;
        }
        // Repeats within the card are caught before the guard and table lookups. A repeated code
        // is therefore reported as a duplicate, not as taken by another object.
        const auto seen = places.constFind(device.code);
        if (seen != places.constEnd()) {
            *reason = QStringLiteral("код УОО %1 указан дважды (разделы %2 и %3)")
                          .arg(device.code).arg(seen.value()).arg(device.place);
            return false;
        }
        places.insert(device.code, device.place);

        if (UOO *existing = m_controller->guard->uoo(device.code)) {
            *reason = QStringLiteral("код УОО %1 уже занят объектом %2").arg(device.code).arg(existing->card);
            return false;
        }
        // The table may hold a row the guard layer did not load.
        QSqlQuery query(m_controller->resourceDb);
        query.prepare(QStringLiteral("SELECT card FROM uoo WHERE code=?"));
        query.addBindValue(device.code);
        if (!query.exec()) {
            *reason = QStringLiteral("ошибка базы данных: %1").arg(query.lastError().text());
            return false;
        }
        if (query.next()) {
            *reason = QStringLiteral("код УОО %1 уже занят объектом %2").arg(device.code).arg(query.value(0).toUInt());
            return false;
        }
    }
    return true;
}

bool CardImport::writeCard(const PcnCardFile &card, QString *reason)
{
    const quint32 number = quint32(card.number);
    ResourceTransaction transaction(m_controller->resourceDb, QStringLiteral("card_import"));
    if (!transaction.isActive()) {
        *reason = QStringLiteral("ошибка базы данных: %1").arg(transaction.errorText());
        return false;
    }

    QList<quint32> registered;
    // Each later step runs only while written is true. The reason therefore keeps the text of the
    // first failure.
    bool written = m_controller->addNewObject(number, card.name, 0);
    if (!written)
        *reason = QStringLiteral("объект %1 не создан (см. системный журнал)").arg(number);
    for (int i = 0; written && i < card.devices.size(); ++i) {
        const PcnCardFile::Device &device = card.devices.at(i);
        // Only codes the guard layer accepted go into registered, so the cleanup below removes
        // just those.
        written = m_controller->guard->addNewUooLoaded(device.code, number, quint32(device.place), device.armed);
        if (written)
            registered.append(device.code);
        else
            *reason = QStringLiteral("УОО %1 в разделе %2 не зарегистрировано").arg(device.code).arg(device.place);
    }
    for (int i = 0; written && i < card.keys.size(); ++i) {
        const PcnCardFile::Key &key = card.keys.at(i);
        written = m_controller->addNewKeyUser(number, quint32(key.slot), key.code, key.placeMap, 0);
        if (!written)
            *reason = QStringLiteral("ключ абонента %1 не записан (см. системный журнал)").arg(key.slot);
    }
    // A failed commit counts as a failure and takes the same rollback path as a failed write.
    if (written && !transaction.commit()) {
        written = false;
        *reason = QStringLiteral("ошибка записи в базу данных: %1").arg(transaction.errorText());
    }
    if (written)
        return true;

    // The rollback undoes the database rows. The guard layer's in-memory copies are removed
    // separately below.
    transaction.rollback();
    // The guard layer took the devices and keys in as they were written;
    // they go again with the rows. The object was new, so every cached key
    // of its number came from this card.
    if (GuardCaches *caches = m_controller->guardCaches) {
        for (quint32 code : qAsConst(registered))
            caches->removeUoo(code);
        caches->removeObject(number);
    }
    return false;
}

void CardImport::importFiles(const QStringList &paths, const std::function<void(int, int)> &progress)
{
    // Counted before the loop, so fileCount already covers the whole batch while progress reports
    // are still coming in.
    m_files += paths.size();
    for (int i = 0; i < paths.size(); ++i) {
        QString reason;
        if (loadFile(paths.at(i), &reason)) {
            ++m_loaded;
        } else {
            const QString name = QFileInfo(paths.at(i)).fileName();
            qWarning().noquote() << QStringLiteral("Карточка ПЦН КЕЛ %1 не импортирована: %2").arg(name, reason);
            // Only the file name is kept, not the full path; refusalText shows it as is.
            m_refusals.append({name, reason});
        }
        if (progress)
            progress(i + 1, paths.size());
    }
}

QString CardImport::refusalText() const
{
    QStringList lines;
    for (const Refusal &refusal : m_refusals)
        lines.append(refusal.file + QStringLiteral(": ") + refusal.reason);
    // Lines are joined without a trailing newline. With no refusals the result is an empty string.
    return lines.join(QLatin1Char('\n'));
}
