/*
 * Filters the object list by whichever state button of the resource window is checked, asking the
 * guard layer about the object code in each row. The all-off button passes every row, and without
 * a guard layer every other choice hides all rows.
 */
#include "objectproxymodel.h"

#include "core/controller.h"
#include "guard/guardcontroller.h"
#include "resourcewin.h"

ObjectProxyModel::ObjectProxyModel(ResourceWin *parent)
    : QSortFilterProxyModel(parent)
    , window(parent)
{
}

bool ObjectProxyModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (window->allFilterOffBtn->isChecked())
        return true;
    const GuardController *guard = window->mainController()->guard;
    if (!guard)
        return false;
    // Column 0 holds the object code. The buttons are tested in this fixed order, so if several
    // are checked, the first one found decides.
    const quint32 card = sourceModel()->index(sourceRow, 0, sourceParent).data().toUInt();
    if (window->alarmFilterBtn->isChecked())
        return guard->isObjectInAlarm(card);
    if (window->guardFilterBtn->isChecked())
        return guard->isObjectOnGuard(card);
    if (window->noGuardFilterBtn->isChecked())
        return !guard->isObjectOnGuard(card);
    if (window->disconnectFilterBtn->isChecked())
        return guard->isObjectWithDisconnects(card);
    if (window->noPowerFilterBtn->isChecked())
        return guard->isObjectWithPowerProblems(card);
    if (window->noBattFilterBtn->isChecked())
        return guard->isObjectWithBatteryProblems(card);
    if (window->serviceModeFilterBtn->isChecked())
        return guard->isObjectWithMaintenanceModeDevices(card);
    return false;
}
