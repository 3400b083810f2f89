/*
 * Manages the selected object's key holders, the two staff-key tables, the SMS recipients, and the
 * import of card files into the resource database. setupKeysAndSms builds the dialogs and the four
 * table models once. Each update*Table method then re-runs its query on controller->resourceDb, so
 * it must be called again after any change of the selected object or of the stored rows. Slots
 * that change data return early while busy is set or when allowed() refuses their bit. The
 * redirected-key check and card import wrap their work in beginLongOperation and endLongOperation
 * and drive importProgress, while SMS changes also make the guard layer, when present, reload that
 * object's recipients.
 */
#include "resourcewin.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "core/authmanager.h"
#include "core/cardimport.h"
#include "core/controller.h"
#include "core/keycode.h"
#include "core/staffkeys.h"
#include "guard/guardcontroller.h"
#include "keyusermodel.h"
#include "smsuserdialog.h"
#include "smsusersmodel.h"
#include "userdialog.h"

// Keys of key holders and staff, the key-holder dialog, SMS recipients and
// card import. The window connects the form's buttons and views to these
// slots (connectFormSignals); the dialogs and models of these parts are
// built, and their signals connected, in setupKeysAndSms().

namespace {

// Permission bits passed to allowed(); every slot that adds, edits or deletes keys, or touches the
// database, checks its own bit, whatever the state of its button.
const int PermAddKeys = 0x200;
const int PermEditKeys = 0x400;
const int PermDeleteKeys = 0x800;
const int PermDatabase = 0x1000;
// Refused cards named in the summary itself; all of them are in its details.
const int RefusalsShown = 10;
// In a folder import the event loop runs once every this many cards, e.g. after cards 10, 20 and
// 30 of 35; a file-list import never runs it.
const int CardsPerEventPass = 10;

// True only when Yes is pressed; closing the box counts as No.
bool askYesNo(QWidget *parent, const QString &text, QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    return QMessageBox::warning(parent, ResourceWin::tr("Внимание!"), text, QMessageBox::Yes | QMessageBox::No,
                                defaultButton)
        == QMessageBox::Yes;
}

// The rows selected in a table view, in selection order.
QList<int> selectedRows(QTableView *view)
{
    QList<int> rows;
    // A view without a model has no selection model; the empty list then makes every caller do
    // nothing.
    if (!view->selectionModel())
        return rows;
    for (const QModelIndex &index : view->selectionModel()->selectedRows())
        rows.append(index.row());
    return rows;
}

} // namespace

void ResourceWin::setupKeysAndSms()
{
    userDialog = new UserDialog(controller, this);
    staffDialog = new UserDialog(controller, this);
    // One dialog serves both staff-key kinds; both its group and its staff acceptance signals end
    // in acceptNewStuff.
    staffDialog->setStaffMode(UserDialog::GroupStaff);
    smsUserDialog = new SmsUserDialog(this);
    connect(userDialog, &UserDialog::acceptedValues, this, &ResourceWin::acceptNewUser);
    connect(staffDialog, &UserDialog::acceptedGroupValues, this, &ResourceWin::acceptNewStuff);
    connect(staffDialog, &UserDialog::acceptedStuffValues, this, &ResourceWin::acceptNewStuff);

    // The models stay empty until the update methods run their queries; each view keeps its own
    // model for the window's lifetime.
    keysModel = new KeyUserModel(this);
    groupKeysModel = new KeyUserModel(this);
    staffKeysModel = new KeyUserModel(this);
    smsModel = new SmsUsersModel(this);
    keyTableView->setModel(keysModel);
    groupKeyTableView->setModel(groupKeysModel);
    stuffKeyTableView->setModel(staffKeysModel);
    smsTableView->setModel(smsModel);
}

void ResourceWin::refreshKeysAndSms()
{
    // The buttons stay as they are: the dialogs show the mode, and every
    // slot asks for its right itself. Without an object nothing of the last
    // one stays on show.
    if (keysModel && selectedCard < 0) {
        keysModel->clear();
        smsModel->clear();
    }
}

// ------------------------------------------------------------------ keys

void ResourceWin::updateKeysTable()
{
    // An object that came to carry the staff keys' number shows only its own keys.
    keysModel->setQuery(QStringLiteral("SELECT uid, key, uoo, id FROM keys WHERE card = %1 AND %2")
                            .arg(selectedCard)
                            .arg(StaffKeys::objectKeysOnly()),
                        controller->resourceDb);
    keysModel->setHeaderData(0, Qt::Horizontal, tr("Абонент"));
    keysModel->setHeaderData(1, Qt::Horizontal, tr("Серийный номер ключа"));
    // Column 2 (the uoo place map) and column 3 (the row id) stay in the model for editUser,
    // deleteUser and acceptNewUser, but are not shown.
    keyTableView->hideColumn(2);
    keyTableView->hideColumn(3);
    keyTableView->setColumnWidth(1, 50);
}

void ResourceWin::updateStuffKeysTables()
{
    // The loop fills the first pair with ResponseGroup keys and then switches group to
    // Technicians, so the order of the pairs decides which group each table shows.
    const QList<QPair<KeyUserModel *, QTableView *>> tables = {{groupKeysModel, groupKeyTableView},
                                                               {staffKeysModel, stuffKeyTableView}};
    int group = StaffKeys::ResponseGroup;
    for (const auto &table : tables) {
        table.first->setQuery(QStringLiteral("SELECT uid, key, uoo, id FROM keys WHERE groupid = %1").arg(group),
                              controller->resourceDb);
        table.first->setHeaderData(0, Qt::Horizontal, tr("Номер"));
        table.first->setHeaderData(1, Qt::Horizontal, tr("Серийный номер ключа"));
        table.second->hideColumn(2);
        table.second->hideColumn(3);
        group = StaffKeys::Technicians;
    }
}

void ResourceWin::addNewUser()
{
    if (busy || !allowed(PermAddKeys))
        return;
    // One slot serves three buttons: sender() picks a group key, a staff key, or an object key
    // holder, and only the last needs a selected object.
    QObject *button = sender();
    if (button == addGroupBtn) {
        staffDialog->setupAddGroupKey();
        return;
    }
    if (button == addStuffBtn) {
        staffDialog->setupAddStaffKey();
        return;
    }
    if (selectedCard < 0)
        return;
    // The last row's number plus one, not the largest: what the station's
    // card numbering expects.
    const int rows = keysModel->rowCount();
    // E.g. rows with uid 1, 2 and 7 give 8, and an empty table gives 0.
    userDialog->uid = rows > 0 ? keysModel->data(keysModel->index(rows - 1, 0)).toUInt() + 1 : 0;
    userDialog->setCard(selectedCard);
    userDialog->setupAddUser();
}

void ResourceWin::acceptNewUser()
{
    // The right asked for follows what the dialog did: an edit needs PermEditKeys, a new key needs
    // PermAddKeys.
    const bool editing = userDialog->editing;
    if (selectedCard < 0 || !allowed(editing ? PermEditKeys : PermAddKeys))
        return;
    const quint32 card = quint32(selectedCard);
    // An edit rewrites the row editUser picked through editedKeyId; when storing fails the table
    // is not requeried or reselected.
    const bool stored = editing ? controller->updateKeyUser(editedKeyId, card, userDialog->uid, userDialog->keyCode,
                                                            userDialog->placeMap, userDialog->groupId)
                                : controller->addNewKeyUser(card, userDialog->uid, userDialog->keyCode,
                                                            userDialog->placeMap, userDialog->groupId);
    if (!stored)
        return;
    updateKeysTable();
    int row = -1;
    if (!editing) {
        // After the requery a new key is selected as the last row, while an edited key is found
        // again by its id in column 3, since its row may have moved.
        row = keysModel->rowCount() - 1;
    } else {
        for (int i = 0; i < keysModel->rowCount() && row < 0; ++i) {
            if (keysModel->data(keysModel->index(i, 3)).toInt() == editedKeyId)
                row = i;
        }
    }
    if (row >= 0) {
        keyTableView->selectRow(row);
        keyTableView->scrollTo(keysModel->index(row, 0));
    }
}

void ResourceWin::acceptNewStuff()
{
    if (!allowed(PermAddKeys))
        return;
    // Staff keys are stored under StaffKeys::Card with an empty place map, whatever object is
    // selected; groupId from the dialog decides which staff table shows them.
    if (controller->addNewKeyUser(StaffKeys::Card, staffDialog->uid, staffDialog->keyCode, QByteArray(),
                                  staffDialog->groupId))
        updateStuffKeysTables();
}

void ResourceWin::editUser()
{
    // An operator may look at a key; the dialog lets only an administrator
    // change it, and acceptNewUser() asks again.
    if (busy || selectedCard < 0)
        return;
    const QList<int> rows = selectedRows(keyTableView);
    // Exactly one selected row is needed; none or several do nothing.
    if (rows.size() != 1)
        return;
    const int row = rows.first();
    // Kept for acceptNewUser, which updates the key with this id when the dialog is accepted.
    editedKeyId = keysModel->data(keysModel->index(row, 3)).toInt();
    // The row's own key, also when it has none: the dialog must not carry a
    // key over from an earlier entry.
    userDialog->setEditValues(keysModel->data(keysModel->index(row, 0)).toUInt(), quint64(keysModel->keyAt(row)),
                              keysModel->data(keysModel->index(row, 2)).toByteArray());
    userDialog->setCard(selectedCard);
    userDialog->setupEditUser();
}

void ResourceWin::editUserClicked(QModelIndex)
{
    editUser();
}

void ResourceWin::deleteUser()
{
    // With the key-holder dialog open, deleting only brings it to the front, so the loop below
    // cannot overwrite editedKeyId while an edit waits to be accepted.
    if (userDialog->isVisible()) {
        userDialog->activateWindow();
        return;
    }
    if (busy || !allowed(PermDeleteKeys))
        return;
    bool ran = false;
    bool lastOk = false;
    // The model is not requeried inside the loop, so the selected row numbers stay valid while
    // keys are removed one by one; each removal is confirmed on its own.
    for (int row : selectedRows(keyTableView)) {
        const QString holder = keysModel->data(keysModel->index(row, 0)).toString();
        if (!askYesNo(this, tr("Удалить абонента %1?").arg(holder)))
            continue;
        editedKeyId = keysModel->data(keysModel->index(row, 3)).toInt();
        ran = true;
        lastOk = controller->removeKeyUser(editedKeyId);
    }
    // The table is requeried only when at least one removal ran and the last one succeeded.
    if (ran && lastOk)
        updateKeysTable();
}

void ResourceWin::deleteStuff()
{
    if (staffDialog->isVisible()) {
        staffDialog->activateWindow();
        return;
    }
    if (busy || !allowed(PermDeleteKeys))
        return;
    // delStuffBtn deletes from the technicians table; any other sender means the response-group
    // table.
    const bool technicians = sender() == delStuffBtn;
    QTableView *view = technicians ? stuffKeyTableView : groupKeyTableView;
    KeyUserModel *model = technicians ? staffKeysModel : groupKeysModel;
    bool ran = false;
    bool lastOk = false;
    for (int row : selectedRows(view)) {
        if (!askYesNo(this, tr("Удалить ключ %1?").arg(model->data(model->index(row, 0)).toString())))
            continue;
        ran = true;
        lastOk = controller->removeKeyUser(model->data(model->index(row, 3)).toInt());
    }
    if (ran && lastOk)
        updateStuffKeysTables();
}

void ResourceWin::keyTableContextMenuRequested(QPoint pos)
{
    const QModelIndex index = keyTableView->indexAt(pos);
    // Only the key column (1) offers the copy entry.
    if (!index.isValid() || index.column() != 1 || !index.model())
        return;
    QMenu menu(this);
    QAction *copy = menu.addAction(tr("Скопировать ключ в буфер обмена"));
    if (menu.exec(keyTableView->viewport()->mapToGlobal(pos)) != copy)
        return;
    QString text = keysModel->data(keysModel->index(index.row(), 1)).toString();
    // Spaces in the shown key are dropped before it goes to the clipboard.
    text.remove(QLatin1Char(' '));
    QApplication::clipboard()->setText(text);
}

void ResourceWin::checkRedirectedKeys()
{
    if (busy || !allowed(PermDatabase))
        return;
    if (!askYesNo(this,
                  tr("В старой базе Сервера ПЦН КЕЛ могли быть фиктивные УОО с функцией передачи ключей. После "
                     "импорта такие ключи могут стать недействительными, так как фиктивные УОО не импортируются. "
                     "Данная операция позволяет проверить и разрешить все переданные ключи для НУЛЕВОГО раздела "
                     "объекта.\n\n* ВНИМАНИЕ! Перед этой операцией рекомендуется сохранить копию базы ресурсов "
                     "Приемника КЕЛ, так как в дальнейшем изменить привязку ключей можно будет только вручную в "
                     "картотеке объектов.\n\nХотите провести проверку и исправление ключей?"),
                  QMessageBox::No))
        return;
    // YesToAll is the default; keys with uid below 6 are skipped only when the operator picks No.
    const bool allKeys =
        QMessageBox::question(this, tr("Внимание!"),
                              tr("Проверять все ключи, включая ключи с номером меньше 6?\n\n* Если Вы не уверены, "
                                 "что ключи с меньшим номером действительно переданы, нажмите Нет."),
                              QMessageBox::No | QMessageBox::YesToAll, QMessageBox::YesToAll)
        == QMessageBox::YesToAll;
    // The window is blocked only from here, after both questions; every path below must reach
    // endLongOperation.
    if (!beginLongOperation())
        return;

    // A key to rebind: its row id and its stored place map.
    struct Candidate
    {
        qint32 id;
        QByteArray map;
    };
    QList<Candidate> candidates;
    QList<quint32> objects;
    importProgress->setValue(0);
    importProgress->show();
    const QList<quint32> cards = controller->getAllCards();
    for (int i = 0; i < cards.size(); ++i) {
        const quint32 card = cards.at(i);
        const QList<QSqlRecord> keys = controller->getKeysOfCard(card);
        const QList<quint32> places = controller->getUooFromCard(card, 1);
        for (const QSqlRecord &key : keys) {
            if (!allKeys && key.value(QStringLiteral("uid")).toUInt() < 6)
                continue;
            const QByteArray map = key.value(QStringLiteral("uoo")).toByteArray();
            // A key qualifies only when its map holds exactly one 'E', the object has places, and
            // the position of that 'E' is none of them. E.g. 'E' only at index 7 with places 0 and
            // 3 qualifies; 'E' at 3 does not.
            if (map.count('E') != 1 || places.isEmpty() || places.contains(quint32(map.indexOf('E'))))
                continue;
            candidates.append({key.value(QStringLiteral("id")).toInt(), map});
            if (!objects.contains(card))
                objects.append(card);
        }
        // The value is taken after card i, using i, so 4 cards show 0, 25, 50 and 75.
        importProgress->setValue(qRound(100.0 * i / cards.size()));
    }
    importProgress->hide();

    // Nothing was found, so nothing is written; the window is unblocked before the message.
    if (candidates.isEmpty()) {
        endLongOperation();
        QMessageBox::information(this, tr("Внимание!"),
                                 tr("В базе Приемника КЕЛ не найдено ключей, привязанных к фиктивным УОО"));
        return;
    }
    QStringList numbers;
    for (quint32 card : qAsConst(objects))
        numbers.append(QString::number(card));
    if (!askYesNo(this,
                  tr("В следующих объектах найдены ключи, привязанные к несуществующим УОО:\n\n") + numbers.join(", ")
                      + tr("\n\nВсего %1 ключей в %2 объектах. Чтобы привязать данные ключи к нулевому разделу "
                           "объектов нажмите ДА.\n\n")
                            .arg(candidates.size())
                            .arg(objects.size())
                      + tr("* ВНИМАНИЕ: изменения ключей будут сразу применены к базе. В дальнейшем изменить "
                           "привязку ключей можно в картотеке объектов."),
                  QMessageBox::No)) {
        endLongOperation();
        return;
    }

    importProgress->setValue(0);
    importProgress->show();
    bool failed = false;
    for (int i = 0; i < candidates.size(); ++i) {
        QByteArray map = candidates.at(i).map;
        // Only byte 0 of a copy of the stored map is set to 'E'; the other bytes stay as they
        // were.
        map[0] = 'E';
        // The first failed write stops the pass; keys written before it stay changed.
        if (!controller->updateKeyMap(candidates.at(i).id, map)) {
            failed = true;
            break;
        }
        importProgress->setValue(qRound(100.0 * i / candidates.size()));
    }
    importProgress->hide();
    endLongOperation();
    // The selected object's keys may have been rebound, so its table is requeried.
    updateKeysTable();
    if (failed)
        QMessageBox::warning(this, tr("Внимание!"),
                             tr("Не удалось изменить привязку ключей. Смотрите системный журнал."));
    else
        QMessageBox::information(this, tr("Внимание!"), tr("Исправление привязки ключей завершено успешно"));
}

// ------------------------------------------------------------ card import

void ResourceWin::importCardFromFolder()
{
    if (busy || !allowed(PermDatabase))
        return;
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Выберите каталог с карточками ПЦН КЕЛ"),
                                                             QDir::currentPath(), QFileDialog::ShowDirsOnly);
    // Cancelling the folder dialog, or a folder that yields no files, imports nothing.
    if (folder.isEmpty())
        return;
    const QStringList files = CardImport::folderFiles(folder);
    // A folder import passes true, so events are processed between cards; a file-list import
    // passes false.
    if (!files.isEmpty())
        importCards(files, true);
}

void ResourceWin::importCardFromFile()
{
    if (busy || !allowed(PermDatabase))
        return;
    const QStringList files =
        QFileDialog::getOpenFileNames(this, tr("Выберите файл(ы) карточки ПЦН КЕЛ"), QDir::currentPath());
    if (!files.isEmpty())
        importCards(files, false);
}

void ResourceWin::importCards(const QStringList &files, bool processEvents)
{
    // Refused when another long operation is running.
    if (!beginLongOperation())
        return;
    importProgress->setValue(0);
    importProgress->show();
    // Each card is committed on its own, so the device-state writer and the
    // window's timers go on between the cards of a folder.
    CardImport import(controller);
    import.importFiles(files, [&](int done, int total) {
        // Computed in 64 bits, e.g. 7 of 40 cards gives 17.
        importProgress->setValue(int(qint64(done) * 100 / total));
        if (processEvents && done % CardsPerEventPass == 0)
            QApplication::processEvents();
    });
    importProgress->hide();
    endLongOperation();

    // Success only when every file loaded. Otherwise the warning names the first RefusalsShown
    // refusals and counts the rest, e.g. 13 refusals give 10 lines plus 3 more, while the details
    // hold the full refusal text.
    if (import.loadedCount() == import.fileCount()) {
        QMessageBox::information(this, tr("Внимание!"), tr("Выбранные карточки были успешно импортированы."),
                                 QMessageBox::Ok);
    } else {
        QMessageBox box(QMessageBox::Warning, tr("Внимание!"),
                        tr("Ошибка импорта карточек ПЦН КЕЛ. Смотрите системный журнал.")
                            + tr(" Загружено %1 карточек из %2").arg(import.loadedCount()).arg(import.fileCount()),
                        QMessageBox::Ok, this);
        QStringList shown;
        for (const CardImport::Refusal &refusal : import.refusals().mid(0, RefusalsShown))
            shown.append(refusal.file + QStringLiteral(": ") + refusal.reason);
        if (import.refusals().size() > RefusalsShown)
            shown.append(tr("... и еще %1 (см. подробности)").arg(import.refusals().size() - RefusalsShown));
        box.setInformativeText(shown.join(QLatin1Char('\n')));
        box.setDetailedText(import.refusalText());
        box.exec();
    }
    // Done in either case, since even a partial import may have added or changed objects; the list
    // selection is cleared and selectCard gets an invalid index.
    reloadObjects();
    cardList->clearSelection();
    selectCard(QModelIndex());
}

// ---------------------------------------------------------- SMS recipients

void ResourceWin::updateSmsTable()
{
    // Column 2 holds the flags; editSmsUser reads them back through FlagsRole.
    smsModel->setQuery(QStringLiteral("SELECT fio, number, flags FROM sms WHERE card = %1").arg(selectedCard),
                       controller->resourceDb);
    smsModel->setHeaderData(0, Qt::Horizontal, tr("Имя"));
    smsModel->setHeaderData(1, Qt::Horizontal, tr("Номер"));
    smsModel->setHeaderData(2, Qt::Horizontal, tr("Сообщения"));
}

void ResourceWin::addNewSmsUser()
{
    if (busy || selectedCard < 0)
        return;
    smsUserDialog->editing = false;
    if (smsUserDialog->exec() != QDialog::Accepted)
        return;
    const QString fio = smsUserDialog->fioEdit->text();
    const QString number = smsUserDialog->numberEdit->text();
    const quint32 flags = smsUserDialog->flags();

    // A phone number may appear only once per object, so a second recipient with it is refused. If
    // the count query fails, the insert is still tried.
    QSqlQuery query(controller->resourceDb);
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM sms WHERE card = ? AND number = ?"));
    query.addBindValue(selectedCard);
    query.addBindValue(number);
    if (query.exec() && query.next() && query.value(0).toInt() > 0) {
        QMessageBox::warning(this, tr("Внимание!"), tr("Получатель с таким номером телефона уже есть в БД"));
        return;
    }

    query.prepare(QStringLiteral("INSERT INTO sms (card, fio, number, flags) VALUES (?, ?, ?, ?)"));
    query.addBindValue(selectedCard);
    query.addBindValue(fio);
    query.addBindValue(number);
    query.addBindValue(flags);
    // A failed insert is only logged; the table and the guard layer stay as they were.
    if (!query.exec()) {
        qWarning().noquote() << QStringLiteral("Ошибка записи в таблицу получателей SMS: %1").arg(query.lastError().text());
        return;
    }
    updateSmsTable();
    // The guard layer, when present, reloads this object's recipients so the new one takes effect
    // there.
    if (controller->guard)
        controller->guard->reloadSmsRecipients(quint32(selectedCard));
}

void ResourceWin::editSmsUser()
{
    if (busy || selectedCard < 0)
        return;
    const QList<int> rows = selectedRows(smsTableView);
    if (rows.size() != 1)
        return;
    const int row = rows.first();
    const QString fio = smsModel->data(smsModel->index(row, 0)).toString();
    const QString number = smsModel->data(smsModel->index(row, 1)).toString();
    // The flags come through FlagsRole, not from the text shown in column 2.
    const quint32 flags = smsModel->data(smsModel->index(row, 2), SmsUsersModel::FlagsRole).toUInt();
    smsUserDialog->editing = true;
    smsUserDialog->setValues(fio, number, flags);
    if (smsUserDialog->exec() != QDialog::Accepted)
        return;

    QSqlQuery query(controller->resourceDb);
    // Only the flags are written. The row is found by object and by the number read before the
    // dialog opened, so name or number changed in the dialog are not stored.
    query.prepare(QStringLiteral("UPDATE sms SET flags = ? WHERE card = ? AND number = ?"));
    query.addBindValue(smsUserDialog->flags());
    query.addBindValue(selectedCard);
    query.addBindValue(number);
    if (!query.exec()) {
        qWarning().noquote() << QStringLiteral("Ошибка обновления таблицы получателей SMS: %1")
                                    .arg(query.lastError().text());
        return;
    }
    updateSmsTable();
    if (controller->guard)
        controller->guard->reloadSmsRecipients(quint32(selectedCard));
}

void ResourceWin::deleteSmsUser()
{
    // An open recipient dialog is brought to the front instead of deleting anything.
    if (smsUserDialog->isVisible()) {
        smsUserDialog->activateWindow();
        return;
    }
    if (busy || selectedCard < 0)
        return;
    bool deleted = false;
    for (int row : selectedRows(smsTableView)) {
        const QString fio = smsModel->data(smsModel->index(row, 0)).toString();
        const QString number = smsModel->data(smsModel->index(row, 1)).toString();
        if (!askYesNo(this, tr("Удалить получателя SMS %1?").arg(fio)))
            continue;
        QSqlQuery query(controller->resourceDb);
        query.prepare(QStringLiteral("DELETE FROM sms WHERE card = ? AND number = ?"));
        query.addBindValue(selectedCard);
        query.addBindValue(number);
        // A failed delete is logged and the remaining selected rows are still processed.
        if (!query.exec()) {
            qWarning().noquote() << QStringLiteral("Ошибка удаления из таблицы получателей SMS: %1")
                                        .arg(query.lastError().text());
            continue;
        }
        deleted = true;
        // The guard layer sends by what it holds: it follows every removal.
        if (controller->guard)
            controller->guard->reloadSmsRecipients(quint32(selectedCard));
    }
    // The table is requeried once at the end, only if at least one row was removed.
    if (deleted)
        updateSmsTable();
}
